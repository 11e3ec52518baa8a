// The game-client library's views of a parsed reply or notification.
#include "gameclient/gameclient.h"
#include "gameclient/wire_io.h"

namespace gameclient {

using namespace detail;

// ---- Parsed JSON ---------------------------------------------------------------

json_value::kind json_value::type() const {
  // A default view has no parsed document behind e_, so set_ is tested before e_ is touched; the
  // other members keep the same order.
  if (!set_) return kind::null;
  switch (e_.type()) {
    case simdjson::dom::element_type::OBJECT:
      return kind::object;
    case simdjson::dom::element_type::ARRAY:
      return kind::array;
    case simdjson::dom::element_type::STRING:
      return kind::string;
    case simdjson::dom::element_type::INT64:
      return kind::integer;
    case simdjson::dom::element_type::UINT64:
      // A whole number above the signed range has no 64-bit signed form: 9223372036854775807 is an
      // integer, 9223372036854775808 only a number, for which as_integer() gives nothing and
      // as_number() a double.
      return e_.is_int64() ? kind::integer : kind::number;
    case simdjson::dom::element_type::DOUBLE:
      return kind::number;
    case simdjson::dom::element_type::BOOL:
      return kind::boolean;
    case simdjson::dom::element_type::NULL_VALUE:
      return kind::null;
  }
  return kind::null;
}

std::optional<std::int64_t> json_value::as_integer() const {
  std::int64_t v = 0;
  // get() returns an error code, true on failure, so a wrong type ends here. Nothing is converted:
  // 3.0 is a double and gives nothing.
  if (!set_ || e_.get_int64().get(v)) return std::nullopt;
  return v;
}

std::optional<double> json_value::as_number() const {
  double v = 0;
  // Integers are converted, and above 2^53 they may be rounded: 9007199254740993 comes out as
  // 9007199254740992.
  if (!set_ || e_.get_double().get(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> json_value::as_string() const {
  std::string_view v;
  // The view points into the document's decoded strings, not into this json_value, so it may
  // outlive the value but not the document's content.
  if (!set_ || e_.get_string().get(v)) return std::nullopt;
  return v;
}

std::optional<bool> json_value::as_boolean() const {
  bool v = false;
  if (!set_ || e_.get_bool().get(v)) return std::nullopt;
  return v;
}

std::optional<json_object> json_value::as_object() const {
  simdjson::dom::object v;
  if (!set_ || e_.get_object().get(v)) return std::nullopt;
  return json_object(v);
}

std::optional<json_array> json_value::as_array() const {
  simdjson::dom::array v;
  if (!set_ || e_.get_array().get(v)) return std::nullopt;
  return json_array(v);
}

std::size_t json_array::size() const {
  return set_ ? a_.size() : 0;
}

std::optional<json_value> json_array::at(std::size_t index) const {
  simdjson::dom::element v;
  // The library walks from the first item to reach index, so a loop over at() takes quadratic
  // time; iterate instead. An index past the end comes back as an error, hence nothing.
  if (!set_ || a_.at(index).get(v)) return std::nullopt;
  return json_value(v);
}

json_array::iterator json_array::begin() const {
  // Without an array, begin() and end() both give a default iterator; the two compare equal and a
  // range-for runs zero times.
  return set_ ? iterator(a_.begin()) : iterator();
}
json_array::iterator json_array::end() const {
  return set_ ? iterator(a_.end()) : iterator();
}

std::optional<json_value> json_object::get(std::string_view key) const {
  if (!set_) return std::nullopt;
  // The first member of that exact key: the object is walked in order.
  for (simdjson::dom::key_value_pair field : o_) {
    // Keys are compared decoded, and the first match ends the walk: in {"x":1,"x":2}, "x" gives 1.
    if (field.key == key) return json_value(field.value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_object::integer(std::string_view key) const {
  auto v = get(key);
  // A missing key and a member of another type both give nothing; has() tells them apart. In
  // {"x":"a","x":2} the first "x" decides, so integer("x") finds nothing.
  return v ? v->as_integer() : std::nullopt;
}
std::optional<double> json_object::number(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_number() : std::nullopt;
}
std::optional<std::string_view> json_object::string(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_string() : std::nullopt;
}
std::optional<bool> json_object::boolean(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_boolean() : std::nullopt;
}
std::optional<json_object> json_object::object(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_object() : std::nullopt;
}
std::optional<json_array> json_object::array(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_array() : std::nullopt;
}

std::size_t json_object::size() const {
  // Repeated keys count separately: {"x":1,"x":2} has size 2, though get() reaches only the first.
  return set_ ? o_.size() : 0;
}

json_object::iterator json_object::begin() const {
  return set_ ? iterator(o_.begin()) : iterator();
}
json_object::iterator json_object::end() const {
  return set_ ? iterator(o_.end()) : iterator();
}

json_document::json_document(const json_document& other) {
  if (other.valid_) parse(std::string_view(other.padded_));
}

json_document& json_document::operator=(const json_document& other) {
  // parse() rewrites padded_, so it must not be given a view of this document's own text;
  // self-assignment would do just that.
  if (this != &other) {
    if (other.valid_) {
      parse(std::string_view(other.padded_));
    } else {
      // Clearing the flag is enough to empty the document, as root() and value() test it first;
      // the buffers stay for the next parse.
      valid_ = false;
    }
  }
  return *this;
}

json_document::json_document(json_document&& other) noexcept
    : padded_(std::move(other.padded_)), doc_(std::move(other.doc_)), valid_(other.valid_) {
  // Moving a bool leaves it unchanged, so it is cleared by hand; otherwise other would still offer
  // a root in a document whose content is gone.
  other.valid_ = false;
}

json_document& json_document::operator=(json_document&& other) noexcept {
  if (this != &other) {
    padded_ = std::move(other.padded_);
    // Library elements refer to the document object they were taken from, so views taken from
    // other do not follow the content here; take root() again.
    doc_ = std::move(other.doc_);
    valid_ = other.valid_;
    other.valid_ = false;
  }
  return *this;
}

bool json_document::parse(std::string_view text) {
  // Cleared before anything is overwritten, so a failed parse cannot leave the earlier result
  // looking valid.
  valid_ = false;
  // The reader may look past the text's end, within its padding: the copy has
  // room there, filled, though what it holds does not change the result.
  padded_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded_.assign(text);
  padded_.append(simdjson::SIMDJSON_PADDING, ' ');
  // Shrinking keeps the capacity, so the padding stays allocated behind the text while size() is
  // the text's own length, which copying relies on.
  padded_.resize(text.size());
  simdjson::dom::element root;
  auto bytes = reinterpret_cast<const std::uint8_t*>(padded_.data());
  // The tree goes into doc_, not into the shared parser, so later parses leave it intact. The
  // false tells the library that the padding is already there and no copy is needed.
  if (local_parser().parse_into_document(doc_, bytes, padded_.size(), false).get(root))
    return false;
  // Valid JSON of another type, such as [1] or 7, parses without error but is refused here.
  valid_ = root.is_object();
  return valid_;
}

json_value json_document::value() const {
  return valid_ ? json_value(doc_.root()) : json_value();
}

json_object json_document::root() const {
  simdjson::dom::object o;
  if (!valid_ || doc_.root().get_object().get(o)) return json_object();
  return json_object(o);
}

}  // namespace gameclient

// Inside the game-client library: sockets with deadlines, the errors it reports,
// and the line reading that replies and notifications share. Not installed.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "gameclient/gameclient.h"

namespace gameclient::detail {

using clock = std::chrono::steady_clock;

namespace protocol = pyrolabyrinth::protocol;
// The longest wait for the kernel to take a request that has no timeout of its own.
constexpr milliseconds kSendBound{5000};

// A descriptor closed at the end of its scope unless released.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The error of code, its detail and the errno behind it, if any.
error fail(status code, std::string detail, int errnum = 0);
// "<what>: <status text>", with the system's text when it says more.
error fail_errno(std::string what, int errnum);
// Milliseconds left until deadline, at least 0, as poll takes them.
int ms_left(clock::time_point deadline);
// Now plus timeout, a negative one as none, a huge one as a year.
clock::time_point deadline_after(milliseconds timeout);
// Waits until fd has one of events or deadline passes: 1 ready, 0 timed out, -1 error (errno).
int wait_for(int fd, short events, clock::time_point deadline);
// "host:port", for messages.
std::string where(const std::string& host, int port);
// The IPv4 address of host, a dotted quad or a name.
error resolve(const std::string& host, in_addr& out);
// The IPv4 socket address of host and port.
sockaddr_in address_of(in_addr host, int port);
// A non-blocking TCP connection to addr within deadline, in fd.
error connect_one(in_addr host, int port, const std::string& name, clock::time_point deadline,
                  int& fd);
// Writes all of text on fd by deadline.
error send_all(int fd, std::string_view text, clock::time_point deadline, const std::string& what);
// A parser per thread: one per call would allocate its buffers each time.
simdjson::dom::parser& local_parser();
// Whether text is exactly one standard JSON object, blanks allowed around it.
bool is_one_object(std::string_view text);

// One connection's bytes read so far and whether its peer has closed it.
// Each reader takes messages of a fixed number of lines (1 for replies, 2 for
// notifications). A message over its limit is dropped as it comes, up to its
// last newline, so the message after it is read in step. What is taken is
// only passed over (begin moves); the bytes are moved down once a read, so
// a read of many messages costs no more than its bytes.
struct line_reader {
  std::string pending;
  std::size_t begin = 0;     // where the bytes not yet taken start
  std::size_t scanned = 0;   // bytes of pending already searched for a newline
  std::size_t ends[2] = {};  // where the lines found so far end
  int found = 0;             // lines found so far, at most the count asked for
  int skip_lines = 0;        // newlines still to drop of an oversized message
  bool eof = false;

  std::size_t waiting() const { return pending.size() - begin; }

  // Takes the first count lines as one text (inner newlines kept, the last one dropped).
  bool take(std::string& out, int count) {
    if (!skip()) return false;
    if (scanned < begin) scanned = begin;
    while (found < count) {
      std::size_t at = pending.find('\n', scanned);
      if (at == std::string::npos) {
        scanned = pending.size();
        return false;
      }
      ends[found++] = at;
      scanned = at + 1;
    }
    std::size_t end_at = ends[count - 1];
    out.assign(pending, begin, end_at - begin);
    begin = end_at + 1;
    found = 0;
    if (begin == pending.size()) {
      pending.clear();
      begin = 0;
      scanned = 0;
    }
    return true;
  }

  // Whether more than limit bytes of a message not yet ended are waiting.
  bool over(std::size_t limit) const { return skip_lines == 0 && waiting() > limit; }

  // Starts dropping the message at hand, of count lines, up to its end.
  void start_skipping(int count) {
    skip_lines = count - found;
    pending.clear();
    begin = 0;
    scanned = 0;
    found = 0;
  }

  // Drops what is left of an oversized message; true once it has ended.
  bool skip() {
    while (skip_lines > 0) {
      std::size_t at = pending.find('\n', begin);
      if (at == std::string::npos) {
        pending.clear();
        begin = 0;
        scanned = 0;
        return false;
      }
      begin = at + 1;
      --skip_lines;
    }
    return true;
  }

  // Moves what is not yet taken to the front, before more is appended.
  void compact() {
    if (begin == 0) return;
    pending.erase(0, begin);
    for (int i = 0; i < found; ++i) ends[i] -= begin;
    scanned = scanned > begin ? scanned - begin : 0;
    begin = 0;
  }

  void feed(std::string_view bytes) {
    compact();
    pending.append(bytes);
  }

  // Reads what fd has, waiting until deadline: 1 bytes came, 0 timed out, -1 error (errno); eof set
  // at the end.
  int fill(int fd, clock::time_point deadline) {
    compact();
    for (;;) {
      char buffer[16384];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        return 1;
      }
      if (n == 0) {
        eof = true;
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      int ready = wait_for(fd, POLLIN, deadline);
      if (ready <= 0) return ready;
    }
  }
};

// The outcome of looking for the next message in what a connection has sent.
enum class taken { message, more, bad_line, bad_body, oversized, ended };
// The next reply line, parsed: one JSON object a line.
taken take_reply(line_reader& lines, std::string& text, json_document& json);
error reply_error(taken t, const std::string& peer, const line_reader& lines);
// The next notification: both lines must be there, "method resource", then one JSON object.
taken take_notification(line_reader& lines, std::string& head, notification& out);
error notification_error(taken t, const std::string& peer, const line_reader& lines);
// What a reader answers when nothing whole has come yet.
error nothing_yet();

}  // namespace gameclient::detail

// Seats over bare sockets: a player whose client drops is kept for the grace,
// the others see it away and back, and a new client resumes it with its
// token; every kind of token that does not fit is refused with its reason.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "labyrinth/seat_token.h"
#include "labyrinth_fixture.h"

namespace {

using namespace std::chrono_literals;
using labyrinth_test::GameServer;
using labyrinth_test::Maps;
using labyrinth_test::node;
using labyrinth_test::Player;
namespace messages = labyrinth::messages;

void standard_maps(Maps& maps) {
  maps.add("line", "S E\n");
  maps.add("box", "#####\n#S  #\n#  E#\n#####\n");
}

bool is_token(const std::string& t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One case's server and players: ann joins box and moves right once, then
// bob joins it and watches what the others see; carl and dave are new
// clients that may try ann's token.
struct scene {
  GameServer& server;
  Player ann, bob, carl, dave;
  std::string token;  // ann's
  int ann_id = -1;

  explicit scene(GameServer& s) : server(s) {}

  void set() {
    for (Player* p : {&ann, &bob, &carl, &dave}) ASSERT_TRUE(p->connect(server.port()));
    auto ja = ann.join("box", "ann");
    ASSERT_TRUE(ja.has_value());
    ann_id = ja->integer("id");
    token = ja->string("token");
    ASSERT_TRUE(is_token(token)) << token;
    ASSERT_EQ(ann.move("right")->integer("code"), 200);
    auto jb = bob.join("box", "bob");
    ASSERT_TRUE(jb.has_value());
    // The others' tokens are nobody else's business.
    EXPECT_NE(jb->string("token"), token);
    EXPECT_EQ(jb->get("players")->items().at(0).member_count(), 4u);
  }
  // What bob sees next; no token is ever in it.
  Player::event seen() {
    Player::event e = bob.next_event();
    EXPECT_EQ(bob.last_event_text.find(token), std::string::npos) << bob.last_event_text;
    return e;
  }
  // Bob sees nothing more for a while.
  void quiet() {
    bob.raw.wait = 300ms;
    Player::event e = seen();
    EXPECT_EQ(e.what, "") << bob.last_event_text;
  }
  // Ann's client goes without a word; bob sees her away.
  void drop_ann() {
    ann.raw.close_all();
    Player::event e = seen();
    EXPECT_EQ(e.what, "away");
    EXPECT_EQ(e.body.integer("id"), ann_id);
    EXPECT_EQ(e.body.string("name"), "ann");
    EXPECT_EQ(e.body.string("level"), "box");
  }
  std::optional<node> resume(Player& p, const std::string& t, const std::string& level = "") {
    return p.post(messages::resource::resume, messages::resume_body(t, level));
  }
  // The reply of a good resume of ann from p, and what bob sees of it.
  void check_resumed(Player& p, const node& r) {
    EXPECT_EQ(r.string("level"), "box");
    EXPECT_EQ(r.get("rows")->items().size(), 4u);
    int now = r.integer("id");
    EXPECT_NE(now, ann_id);  // the new client's id
    EXPECT_EQ(r.integer("x"), 2);
    EXPECT_EQ(r.integer("y"), 1);
    EXPECT_EQ(r.integer("moves"), 1);
    EXPECT_EQ(r.integer("seq"), 1);
    std::string fresh = r.string("token");
    EXPECT_TRUE(is_token(fresh)) << fresh;
    EXPECT_NE(fresh, token);
    ASSERT_EQ(r.get("players")->items().size(), 1u);
    EXPECT_EQ(r.get("players")->items()[0].string("name"), "bob");
    Player::event e = seen();
    EXPECT_EQ(e.what, "back");
    EXPECT_EQ(e.body.integer("id"), now);
    EXPECT_EQ(e.body.integer("was"), ann_id);
    EXPECT_EQ(e.body.string("name"), "ann");
    EXPECT_EQ(e.body.integer("x"), 2);
    EXPECT_EQ(e.body.integer("y"), 1);
    // The same player plays on from the new client, its moves numbered on.
    auto m = p.move("down");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->integer("code"), 200);
    EXPECT_EQ(m->integer("seq"), 2);
    e = seen();
    EXPECT_EQ(e.what, "moved");
    EXPECT_EQ(e.body.integer("id"), now);
    // Nobody left, nobody joined.
    quiet();
    auto state = bob.ask("GET state");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->get("players")->items().size(), 2u);
  }
};

struct resume_case {
  const char* name;
  int grace;  // the server's --seat-grace
  // Sets the scene and sends the resume; its reply.
  std::function<std::optional<node>(scene&)> act;
  int code;
  std::string error;
  // What else must hold after the reply (may be empty).
  std::function<void(scene&, const node&)> then;
};

std::string flipped_last(std::string t) {
  t.back() = t.back() == '0' ? '1' : '0';
  return t;
}

TEST(LabyrinthSeats, ResumeCasesEachGetTheirReply) {
  const resume_case cases[] = {
      {"good: a new client takes the seat of a dropped one", 30,
       [](scene& s) {
         s.drop_ann();
         return s.resume(s.carl, s.token, "box");
       },
       200, "", [](scene& s, const node& r) { s.check_resumed(s.carl, r); }},
      {"wrong: a token no seat ever had", 30,
       [](scene& s) {
         s.drop_ann();
         return s.resume(s.carl, std::string(64, '0'));
       },
       404, "unknown token",
       [](scene& s, const node&) {
         // The refusal changed nothing: the seat is still there for its token.
         auto r = s.resume(s.dave, s.token);
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->integer("code"), 200);
         s.check_resumed(s.dave, *r);
       }},
      {"reused: a token already resumed once", 30,
       [](scene& s) {
         s.drop_ann();
         EXPECT_EQ(s.resume(s.carl, s.token)->integer("code"), 200);
         EXPECT_EQ(s.seen().what, "back");
         return s.resume(s.dave, s.token);
       },
       410, "token already used", [](scene& s, const node&) { s.quiet(); }},
      {"another level's: the token is for box, the resume names line", 30,
       [](scene& s) {
         s.drop_ann();
         return s.resume(s.carl, s.token, "line");
       },
       409, "token of another level",
       [](scene& s, const node&) {
         auto r = s.resume(s.carl, s.token, "box");
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->integer("code"), 200);
         s.check_resumed(s.carl, *r);
       }},
      {"expired: the grace ended before the resume", 1,
       [](scene& s) {
         s.drop_ann();
         Player::event e = s.seen();
         EXPECT_EQ(e.what, "left");
         EXPECT_EQ(e.body.integer("id"), s.ann_id);
         return s.resume(s.carl, s.token);
       },
       410, "seat expired",
       [](scene& s, const node&) {
         // The client may join anew, as a new player.
         auto j = s.carl.join("box", "ann");
         ASSERT_TRUE(j.has_value());
         EXPECT_EQ(j->integer("code"), 200);
         EXPECT_EQ(s.seen().what, "joined");
       }},
      {"no grace: the seat goes with its client", 0,
       [](scene& s) {
         s.ann.raw.close_all();
         Player::event e = s.seen();
         EXPECT_EQ(e.what, "left");
         return s.resume(s.carl, s.token);
       },
       410, "seat expired", nullptr},
      {"guessed: another client tries a token one digit off", 30,
       [](scene& s) {
         s.drop_ann();
         return s.resume(s.carl, flipped_last(s.token));
       },
       404, "unknown token",
       [](scene& s, const node&) {
         EXPECT_EQ(s.carl.move("down")->string("error"), "not joined");
         auto r = s.resume(s.dave, s.token);
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->integer("code"), 200);
         s.check_resumed(s.dave, *r);
       }},
      {"while connected: the first client has not been seen to drop", 30,
       [](scene& s) { return s.resume(s.carl, s.token); }, 200, "",
       [](scene& s, const node& r) {
         // Bob sees her back under the new id at once, never away.
         s.check_resumed(s.carl, r);
         EXPECT_EQ(s.ann.move("down")->string("error"), "not joined");
         // The first client going later takes nobody with it.
         s.ann.raw.close_all();
         s.quiet();
       }},
      {"left: a player who left on purpose freed the seat", 30,
       [](scene& s) {
         EXPECT_EQ(s.ann.leave()->integer("code"), 200);
         EXPECT_EQ(s.seen().what, "left");
         return s.resume(s.carl, s.token);
       },
       410, "seat left", nullptr},
      {"joined elsewhere: joining another level frees the seat", 30,
       [](scene& s) {
         EXPECT_EQ(s.ann.join("line", "ann")->integer("code"), 200);
         EXPECT_EQ(s.seen().what, "left");
         return s.resume(s.carl, s.token);
       },
       410, "seat left", nullptr},
      {"bad request: no token text", 30,
       [](scene& s) { return s.carl.post(messages::resource::resume, R"({"token": 5})"); }, 400,
       "bad request", nullptr},
  };
  Maps maps;
  standard_maps(maps);
  for (const resume_case& c : cases) {
    SCOPED_TRACE(c.name);
    GameServer server(maps.path(), {"--seat-grace", std::to_string(c.grace)});
    ASSERT_TRUE(server.up()) << server.process().err();
    scene s(server);
    s.set();
    if (HasFatalFailure()) return;
    std::optional<node> r = c.act(s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->integer("code"), c.code);
    EXPECT_EQ(r->string("error"), c.error);
    if (c.then) c.then(s, *r);
    // The token is written to no log.
    EXPECT_EQ(server.process().err().find(s.token), std::string::npos);
  }
}

TEST(LabyrinthSeats, TokensAreRandomHexAndCompareWhole) {
  std::string a = labyrinth::new_seat_token(), b = labyrinth::new_seat_token();
  EXPECT_TRUE(is_token(a)) << a;
  EXPECT_NE(a, b);
  const struct {
    std::string x, y;
    bool same;
  } rows[] = {
      {a, a, true},
      {a, flipped_last(a), false},
      {a, a.substr(0, 63), false},
      {a.substr(0, 63), a, false},
      {a, a + "0", false},
      {"", "", false},  // no token is no match
  };
  for (const auto& r : rows)
    EXPECT_EQ(labyrinth::same_seat_token(r.x, r.y), r.same) << r.x << " / " << r.y;
}

TEST(LabyrinthSeats, EveryJoinGetsATokenOfItsOwn) {
  Maps maps;
  standard_maps(maps);
  GameServer server(maps.path());
  ASSERT_TRUE(server.up()) << server.process().err();
  Player p;
  ASSERT_TRUE(p.connect(server.port()));
  std::string before;
  for (int i = 0; i < 20; ++i) {
    std::string t = p.join(i % 2 ? "box" : "line", "ann")->string("token");
    EXPECT_TRUE(is_token(t)) << t;
    EXPECT_NE(t, before);
    before = t;
  }
}

TEST(LabyrinthSeats, AWatcherSeesAwayAndBackAndTheAwayPlayerStaysListed) {
  Maps maps;
  standard_maps(maps);
  GameServer server(maps.path(), {"--seat-grace", "30"});
  ASSERT_TRUE(server.up()) << server.process().err();
  Player a, w, n;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(w.connect(server.port()));
  auto ja = a.join("line", "ann");
  ASSERT_TRUE(ja.has_value());
  int ann = ja->integer("id");
  std::string token = ja->string("token");
  ASSERT_EQ(w.watch("line")->integer("code"), 200);
  a.raw.close_all();
  auto e = w.next_event();
  EXPECT_EQ(e.what, "away");
  EXPECT_EQ(e.body.integer("id"), ann);
  // Away, she still holds her seat: listed (marked away), counted.
  auto seen = w.watch("line");
  ASSERT_EQ(seen->get("players")->items().size(), 1u);
  EXPECT_TRUE(seen->get("players")->items()[0].flag("away"));
  auto levels = w.ask("GET levels");
  for (const auto& l : levels->get("levels")->items())
    EXPECT_EQ(l.integer("players"), l.string("name") == "line" ? 1 : 0);
  ASSERT_TRUE(n.connect(server.port()));
  auto r = n.post(messages::resource::resume, messages::resume_body(token));
  ASSERT_EQ(r->integer("code"), 200);
  e = w.next_event();
  EXPECT_EQ(e.what, "back");
  EXPECT_EQ(e.body.integer("was"), ann);
  EXPECT_EQ(e.body.integer("id"), r->integer("id"));
  // Back, she is no longer marked.
  auto state = n.ask("GET state");
  ASSERT_EQ(state->get("players")->items().size(), 1u);
  EXPECT_EQ(state->get("players")->items()[0].member_count(), 4u);
  // The resumed player leaves on purpose: gone at once.
  ASSERT_EQ(n.leave()->integer("code"), 200);
  e = w.next_event();
  EXPECT_EQ(e.what, "left");
  EXPECT_EQ(e.body.integer("id"), r->integer("id"));
}

}  // namespace

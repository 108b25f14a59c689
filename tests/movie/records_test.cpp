// The JSON forms of the movie records: every key in order, null for absent and non-finite values.
#include <gtest/gtest.h>

#include <limits>

#include "movie/records.h"

namespace zentrova::movie {
namespace {

// A default JobProgress still writes every key in a fixed order. The stage is an empty string, and
// each optional field, the nested movie included, is written as null rather than left out.
TEST(MovieRecords, ProgressBeforeAnyJob) {
  EXPECT_EQ(JobProgress{}.to_json().dump(),
            R"({"stage":"","fraction":null,"remainingSeconds":null,"warning":null,"error":null,"failedAt":null,)"
            R"("round":null,"label":null,"map":null,"clip":null,"movie":null})");
}

TEST(MovieRecords, ProgressWithAMovie) {
  JobProgress p;
  p.stage = "done";
  // An infinite fraction is written as null, as is the NaN seconds of the shot below, while a
  // remaining time of zero stays 0.
  p.fraction = std::numeric_limits<double>::infinity();
  p.remaining_seconds = 0;
  p.round = 3;
  p.map = "de_nuke";
  Movie m;
  m.map = "de_nuke";
  m.player = "76561197966986733";
  m.player_name = "Partridge";
  MovieShot shot;
  shot.path = "/v/shot1.mp4";
  shot.seconds = std::numeric_limits<double>::quiet_NaN();
  shot.width = 1920;
  shot.height = 1080;
  // The speed 0.25 is written as is, and enums are written as their lower-case names ("replay",
  // "bullet").
  shot.speed = 0.25;
  shot.kind = ShotKind::replay;
  shot.camera = ShotCamera::bullet;
  shot.round = 3;
  shot.kills = 1;
  shot.sound = true;
  m.shots.push_back(shot);
  p.movie = m;
  EXPECT_EQ(p.to_json().dump(),
            R"({"stage":"done","fraction":null,"remainingSeconds":0,"warning":null,"error":null,"failedAt":null,)"
            R"("round":3,"label":null,"map":"de_nuke","clip":null,"movie":{"map":"de_nuke",)"
            R"("player":"76561197966986733","playerName":"Partridge","shots":[{"path":"/v/shot1.mp4",)"
            R"("seconds":null,"width":1920,"height":1080,"speed":0.25,"kind":"replay","camera":"bullet",)"
            R"("round":3,"kills":1,"sound":true}]}})");
}

TEST(MovieRecords, KillListAndChoices) {
  // An empty KillList still writes both arrays as [].
  EXPECT_EQ(KillList{}.to_json().dump(), R"({"kills":[],"suggested":[]})");
  DemoKill k;
  k.id = "1640-11";
  k.round = 1;
  k.tick = 1640;
  k.seconds_in_round = 10.5;
  // The numeric victim 11 is written as the string "11". Flags left unset (noScope, throughSmoke,
  // inAir, blind) appear as false.
  k.victim = 11;
  k.victim_name = "Eleven";
  k.weapon = "ak47";
  k.headshot = true;
  k.mates_alive = 5;
  k.foes_alive = 4;
  k.nth_in_round = 2;
  k.round_kills = 3;
  // The score is a floating field, so 46 is written as 46.0.
  k.score = 46;
  k.bullet = true;
  k.hit_height = 0.78;
  KillList list{{k}, {{"1640-11", KillCamera::victim, true}, {"1700-12", KillCamera::bullet, false},
                      {"1800-13", KillCamera::player, false}}};
  EXPECT_EQ(list.to_json().dump(),
            R"({"kills":[{"id":"1640-11","round":1,"tick":1640,"secondsInRound":10.5,"victim":"11",)"
            R"("victimName":"Eleven","weapon":"ak47","headshot":true,"noScope":false,"throughSmoke":false,)"
            R"("inAir":false,"blind":false,"matesAlive":5,"foesAlive":4,"nthInRound":2,"roundKills":3,)"
            R"("score":46.0,"bullet":true,"hitHeight":0.78}],"suggested":[{"id":"1640-11","camera":"victim",)"
            R"("slow":true},{"id":"1700-12","camera":"bullet","slow":false},{"id":"1800-13","camera":"player",)"
            R"("slow":false}]})");
}

TEST(MovieRecords, PlannedShots) {
  EXPECT_EQ(plan_to_json({}).dump(), "[]");
  PlannedShot action;
  action.kind = ShotKind::action;
  action.subject = 76561197966986733ull;
  action.round = 2;
  action.start_tick = 100;
  action.end_tick = 164;
  action.seconds = 1;
  // bullet and reveal start as copies of action, so the round and ticks they do not override
  // repeat in the JSON.
  PlannedShot bullet = action;
  bullet.kind = ShotKind::replay;
  bullet.camera = ShotCamera::bullet;
  bullet.target = 9;
  bullet.aim = 0.62;
  bullet.kill_tick = 150;
  // Each step pair becomes {"toTick", "slow"} in order.
  bullet.steps = {{158, 8}, {166, 4}};
  bullet.seconds = 4;
  bullet.kills = {"150-9"};
  PlannedShot reveal = action;
  reveal.kind = ShotKind::reveal;
  // Unset fields have defaults: target is written as "" with aim 1.0, killTick null, steps and
  // kills [], and the camera "eyes". A set target 9 is written as "9".
  EXPECT_EQ(plan_to_json({action, bullet, reveal}).dump(),
            R"([{"kind":"action","camera":"eyes","subject":"76561197966986733","round":2,"startTick":100,)"
            R"("endTick":164,"target":"","aim":1.0,"killTick":null,"steps":[],"seconds":1.0,"kills":[]},)"
            R"({"kind":"replay","camera":"bullet","subject":"76561197966986733","round":2,"startTick":100,)"
            R"("endTick":164,"target":"9","aim":0.62,"killTick":150,"steps":[{"toTick":158,"slow":8},)"
            R"({"toTick":166,"slow":4}],"seconds":4.0,"kills":["150-9"]},)"
            R"({"kind":"reveal","camera":"eyes","subject":"76561197966986733","round":2,"startTick":100,)"
            R"("endTick":164,"target":"","aim":1.0,"killTick":null,"steps":[],"seconds":1.0,"kills":[]}])");
}

TEST(MovieRecords, MoviePlayer) {
  // The 64-bit id goes out as a string of all 17 digits, which a JSON reader that uses doubles
  // could not hold exactly as a number.
  EXPECT_EQ((MoviePlayer{76561197966986733ull, "Partridge", true, 2}).to_json().dump(),
            R"({"steamId":"76561197966986733","name":"Partridge","you":true,"kills":2})");
}

}  // namespace
}  // namespace zentrova::movie

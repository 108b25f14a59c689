/*
 * Writes the movie maker's records as JSON objects: list_json maps each vector to an array through
 * a per-item function, doubles pass through finite_or_null so NaN and infinity become null,
 * enumerations become their fixed names and player ids become decimal strings.
 */
#include "movie/records.h"

#include <cmath>

namespace zentrova::movie {

namespace {

template <class T, class F>
Json list_json(const std::vector<T>& items, F&& one) {
  // An empty vector gives an empty array, not null.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(one(item));
  return list;
}

// Both an absent value and a non-finite one are written as null.
Json optional_finite(const std::optional<double>& value) { return value ? finite_or_null(*value) : Json(nullptr); }

}  // namespace

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::string_view kill_camera_name(KillCamera camera) {
  switch (camera) {
    case KillCamera::player: return "player";
    case KillCamera::victim: return "victim";
    case KillCamera::bullet: return "bullet";
  }
  // Reached only by a value outside the three enumerators, which is then written as the player
  // camera.
  return "player";
}

std::string_view shot_kind_name(ShotKind kind) {
  switch (kind) {
    case ShotKind::reveal: return "reveal";
    case ShotKind::action: return "action";
    case ShotKind::replay: return "replay";
  }
  // Likewise, a value outside the enumerators is written "action".
  return "action";
}

// Any camera other than bullet is written "eyes".
std::string_view shot_camera_name(ShotCamera camera) { return camera == ShotCamera::bullet ? "bullet" : "eyes"; }

Json DemoKill::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["round"] = round;
  j["tick"] = tick;
  j["secondsInRound"] = finite_or_null(seconds_in_round);
  // Player ids go out as decimal text, e.g. 76 becomes "76".
  j["victim"] = std::to_string(victim);
  j["victimName"] = victim_name;
  j["weapon"] = weapon;
  j["headshot"] = headshot;
  j["noScope"] = no_scope;
  j["throughSmoke"] = through_smoke;
  j["inAir"] = in_air;
  j["blind"] = blind;
  j["matesAlive"] = mates_alive;
  j["foesAlive"] = foes_alive;
  j["nthInRound"] = nth_in_round;
  j["roundKills"] = round_kills;
  j["score"] = finite_or_null(score);
  j["bullet"] = bullet;
  j["hitHeight"] = finite_or_null(hit_height);
  return j;
}

Json KillChoice::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["camera"] = kill_camera_name(camera);
  j["slow"] = slow;
  return j;
}

Json KillList::to_json() const {
  Json j = Json::object();
  j["kills"] = list_json(kills, [](const DemoKill& k) { return k.to_json(); });
  j["suggested"] = list_json(suggested, [](const KillChoice& c) { return c.to_json(); });
  return j;
}

Json ShotStep::to_json() const {
  Json j = Json::object();
  j["toTick"] = to_tick;
  j["slow"] = slow;
  return j;
}

Json PlannedShot::to_json() const {
  Json j = Json::object();
  j["kind"] = shot_kind_name(kind);
  j["camera"] = shot_camera_name(camera);
  j["subject"] = std::to_string(subject);
  j["round"] = round;
  j["startTick"] = start_tick;
  j["endTick"] = end_tick;
  // An absent target is the empty string, not null like the other absent values.
  j["target"] = target ? std::to_string(*target) : std::string();
  j["aim"] = finite_or_null(aim);
  j["killTick"] = json_or_null(kill_tick);
  j["steps"] = list_json(steps, [](const ShotStep& s) { return s.to_json(); });
  j["seconds"] = finite_or_null(seconds);
  // Kill ids are copied as plain strings, in the plan's order.
  j["kills"] = list_json(kills, [](const std::string& id) { return Json(id); });
  return j;
}

Json plan_to_json(const std::vector<PlannedShot>& plan) {
  return list_json(plan, [](const PlannedShot& s) { return s.to_json(); });
}

Json MovieShot::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["seconds"] = finite_or_null(seconds);
  j["width"] = width;
  j["height"] = height;
  j["speed"] = finite_or_null(speed);
  j["kind"] = shot_kind_name(kind);
  j["camera"] = shot_camera_name(camera);
  j["round"] = round;
  j["kills"] = kills;
  j["sound"] = sound;
  return j;
}

Json Movie::to_json() const {
  Json j = Json::object();
  j["map"] = map;
  j["player"] = player;
  j["playerName"] = player_name;
  j["shots"] = list_json(shots, [](const MovieShot& s) { return s.to_json(); });
  return j;
}

Json JobProgress::to_json() const {
  Json j = Json::object();
  j["stage"] = stage;
  // fraction is null both when absent and when not finite.
  j["fraction"] = optional_finite(fraction);
  j["remainingSeconds"] = json_or_null(remaining_seconds);
  j["warning"] = json_or_null(warning);
  j["error"] = json_or_null(error);
  j["failedAt"] = json_or_null(failed_at);
  j["round"] = json_or_null(round);
  j["label"] = json_or_null(label);
  j["map"] = json_or_null(map);
  // The clip and the movie are nested through their own to_json, null when absent.
  j["clip"] = clip ? clip->to_json() : Json(nullptr);
  j["movie"] = movie ? movie->to_json() : Json(nullptr);
  return j;
}

Json MoviePlayer::to_json() const {
  Json j = Json::object();
  // The Steam id is written as decimal text, like the other player ids.
  j["steamId"] = std::to_string(steam_id);
  j["name"] = name;
  j["you"] = you;
  j["kills"] = kills;
  return j;
}

}  // namespace zentrova::movie

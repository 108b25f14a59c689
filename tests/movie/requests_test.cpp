// Reading the movie commands' records and options, with the failure texts the page sees.
#include <gtest/gtest.h>

#include "shell/movie_args.h"

namespace zentrova::shell {
namespace {

using movie::Choice;
using movie::Cosmetics;
using movie::Direction;
using movie::Graphics;
using movie::ItemSkin;
using movie::KillCamera;
using movie::KillChoice;
using movie::Look;
using movie::Quality;
using movie::Shape;
using movie::Voice;

// One case: the JSON text, and the value read or the failure text.
template <class T>
struct Case {
  std::string json;
  // The string alternative always means the read must fail with exactly that text; any T
  // alternative means it must succeed with that value.
  std::variant<T, std::string> expected;
};

// Each JSON text is parsed and read through ArgReader<T>::read, whose result converts to bool and
// carries value() on success or error() on failure.
template <class T>
void check(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    const auto read = ArgReader<T>::read(Json::parse(c.json));
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      // ASSERT returns from check at the first wrong outcome, so error() is reached only on a
      // failed read and value() only on a successful one.
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), *text) << c.json;
    } else {
      // If the read fails when it should not, the message shows the reader's own error text.
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      // The values are compared with operator== only.
      EXPECT_TRUE(read.value() == std::get<T>(c.expected)) << c.json;
    }
  }
}

// Each option enum is read either from its name as a string or from a map with one key whose value
// is null. A bare number, a list, a map with a non-null value, an empty map or a map with two keys
// all fail.
TEST(MovieOptions, NamesObjectsAndFailures) {
  // A plain integer 1440 fails even though the string "1440" reads, so names match only as
  // strings.
  check<Quality>({
      {R"("1080")", Quality::q1080},
      {R"("1440")", Quality::q1440},
      {R"({"1440": null})", Quality::q1440},
      {"1440", "invalid type: integer `1440`, expected string or map"},
      {R"("1440p")", "unknown variant `1440p`, expected one of `1080`, `1440`"},
      {R"({"1440": 1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"1440": null, "1080": null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"[\"1080\"]", "invalid type: sequence, expected string or map"},
  });
  // Names are case-sensitive: "16X9" fails, and the failure lists all six accepted names in order.
  check<Shape>({
      {R"("9x16")", Shape::tall_9x16},
      {R"("stretch")", Shape::stretch},
      {R"("16X9")", "unknown variant `16X9`, expected one of `16x9`, `4x3`, `stretch`, `1x1`, `9x16`, `3x4`"},
  });
  check<Voice>({{R"("all")", Voice::all}, {R"("none")", "unknown variant `none`, expected one of `off`, `player`, `all`"}});
  check<Graphics>({{R"("mine")", Graphics::mine}, {"true", "invalid type: boolean `true`, expected string or map"}});
  check<Look>({{R"("bodyCam")", Look::body_cam},
               {R"("bodycam")", "unknown variant `bodycam`, expected one of `normal`, `bodyCam`"}});
  // "cinematic" and "victim" both read as KillCamera::victim, yet the failure text still lists
  // "cinematic" as its own name.
  check<KillCamera>({
      {R"("cinematic")", KillCamera::victim},
      {R"("victim")", KillCamera::victim},
      {R"({"bullet": null})", KillCamera::bullet},
      {R"("eyes")", "unknown variant `eyes`, expected one of `player`, `cinematic`, `victim`, `bullet`"},
  });
}

// A KillChoice reads from an object by key or from a three-element array in the order id, camera,
// slow. Unknown object keys such as "extra" are ignored, but a fourth array element fails. The
// types are strict: a numeric id or slow 1 fails.
TEST(MovieRequests, KillChoices) {
  check<KillChoice>({
      {R"({"id":"1640-11","camera":"bullet","slow":true})", KillChoice{"1640-11", KillCamera::bullet, true}},
      {R"({"id":"1640-11","camera":"cinematic","slow":false,"extra":[1]})", KillChoice{"1640-11", KillCamera::victim, false}},
      {R"(["1640-11","player",true])", KillChoice{"1640-11", KillCamera::player, true}},
      {R"({"id":"1640-11","camera":"bullet"})", "missing field `slow`"},
      {R"({"camera":"bullet","slow":true})", "missing field `id`"},
      {R"(["1640-11","bullet"])", "invalid length 2, expected struct KillChoice with 3 elements"},
      {R"(["1640-11","bullet",true,1])", "invalid length 4, expected fewer elements in array"},
      {R"("1640-11")", "invalid type: string \"1640-11\", expected struct KillChoice"},
      {"null", "invalid type: null, expected struct KillChoice"},
      {R"({"id":1640,"camera":"bullet","slow":true})", "invalid type: integer `1640`, expected a string"},
      {R"({"id":"1640-11","camera":"bullet","slow":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"1640-11","camera":"drone","slow":true})",
       "unknown variant `drone`, expected one of `player`, `cinematic`, `victim`, `bullet`"},
  });
}

// Both Direction fields are optional, with defaults intro true and leadSeconds 3.5, so {} and []
// read the same. An explicit null is not treated as absent and fails. The integer 2 reads as 2.0,
// and negative leads are accepted.
TEST(MovieRequests, Direction) {
  check<Direction>({
      {"{}", Direction{true, 3.5}},
      {"[]", Direction{true, 3.5}},
      {R"({"intro":false})", Direction{false, 3.5}},
      {R"({"leadSeconds":2})", Direction{true, 2.0}},
      {R"({"leadSeconds":-1.25,"other":null})", Direction{true, -1.25}},
      {"[false]", Direction{false, 3.5}},
      {"[false, 6.5]", Direction{false, 6.5}},
      {R"({"intro":null})", "invalid type: null, expected a boolean"},
      {R"({"leadSeconds":null})", "invalid type: null, expected f64"},
      {R"({"leadSeconds":"3"})", "invalid type: string \"3\", expected f64"},
      {"[true, 2, 3]", "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Direction"},
  });
}

// The round must be an integer within u32, 0 to 4294967295. Whole floats such as 5.0 or 3e0 fail
// as floating point, with 3e0 shown as `3.0`, and -1 or 4294967296 fail as out of range.
TEST(MovieRequests, RoundChoice) {
  check<Choice>({
      {R"({"player":"76561197966986733","round":5})", Choice{"76561197966986733", 5}},
      {R"(["76561197966986733",5])", Choice{"76561197966986733", 5}},
      {R"({"player":"1","round":4294967295})", Choice{"1", 4294967295u}},
      {R"({"player":"1","round":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"player":"1","round":3e0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"player":"1","round":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"player":"1","round":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"player":"1"})", "missing field `round`"},
      {R"(["1"])", "invalid length 1, expected struct Choice with 2 elements"},
      {R"({"player":1,"round":1})", "invalid type: integer `1`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Choice"},
  });
}

// Only item is required, and it must fit u16: 65535 reads but 70000 fails. paintKit and seed
// default to 0 and wear to 0.01f, and an integer wear 1 reads as 1.0f.
TEST(MovieRequests, ItemSkinsAndCosmetics) {
  check<ItemSkin>({
      {R"({"item":7})", ItemSkin{7, 0, 0.01f, 0}},
      {"[7]", ItemSkin{7, 0, 0.01f, 0}},
      {R"({"item":7,"paintKit":44,"wear":1,"seed":661})", ItemSkin{7, 44, 1.0f, 661}},
      {R"([7,44,0.15,661])", ItemSkin{7, 44, 0.15f, 661}},
      {R"({"item":65535,"paintKit":4294967295})", ItemSkin{65535, 4294967295u, 0.01f, 0}},
      {R"({"paintKit":44})", "missing field `item`"},
      {"[]", "invalid length 0, expected struct ItemSkin with 4 elements"},
      {"[7,44,0.15,661,0]", "invalid length 5, expected fewer elements in array"},
      {R"({"item":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"item":7,"paintKit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"item":7,"wear":null})", "invalid type: null, expected f32"},
      {R"({"item":7,"seed":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"("ak")", "invalid type: string \"ak\", expected struct ItemSkin"},
  });
  // Fields not set here keep Cosmetics' defaults, so this value matches a JSON text that leaves
  // them out or sets them to null.
  Cosmetics full;
  full.weapons = {ItemSkin{7, 44, 0.01f, 0}, ItemSkin{9, 344, 0.5f, 3}};
  full.knife_ct = ItemSkin{507, 0, 0.01f, 0};
  full.gloves_t = ItemSkin{5030, 10037, 0.2f, 0};
  full.agent_ct = 5400;
  // In Cosmetics, null for a skin or agent field reads as absent, but null weapons fails because a
  // sequence is required. The weapon entries may mix object and array forms. The array form of
  // Cosmetics takes at most seven elements, so eight fail.
  check<Cosmetics>({
      {"{}", Cosmetics{}},
      {R"({"weapons":[]})", Cosmetics{}},
      {"[]", Cosmetics{}},
      {R"({"knifeCt":null,"agentT":null})", Cosmetics{}},
      {R"({"weapons":[{"item":7,"paintKit":44},[9,344,0.5,3]],"knifeCt":[507],"knifeT":null,)"
       R"("glovesT":{"item":5030,"paintKit":10037,"wear":0.2},"agentCt":5400})",
       full},
      {R"({"weapons":null})", "invalid type: null, expected a sequence"},
      {R"({"weapons":[{"paintKit":44}]})", "missing field `item`"},
      {R"({"knifeT":"karambit"})", "invalid type: string \"karambit\", expected struct ItemSkin"},
      {R"({"agentCt":70000})", "invalid value: integer `70000`, expected u16"},
      {R"([[],null,null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct Cosmetics"},
  });
}

}  // namespace
}  // namespace zentrova::shell

// Texts with values, and the window's state words in German from the build's own catalogue.

#include "base/translation.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

#include "screen.hpp"

namespace vantrel {
namespace {

TEST(FillTest, PutsEachValueInPlaceOfItsNameAndLeavesEverythingElse) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"nothing to fill", "nothing to fill"},
        {"{pid}, session {session}", "4711, session 0123"},
        // A translation may put the names in another order, or use one twice.
        {"Sitzung {session} ({pid}, {pid})", "Sitzung 0123 (4711, 4711)"},
        // Names the code does not give, and braces that name nothing, stay as written.
        {"{unknown} and {pid}", "{unknown} and 4711"},
        {"{ {pid} }", "{ 4711 }"},
        {"{pid", "{pid"},
        {"}{pid}{", "}4711{"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(fill(c.text, {{"pid", "4711"}, {"session", "0123"}}), c.expected) << c.text;
    }
    // A value is put in as it is: names inside it are not filled again.
    EXPECT_EQ(fill("{a}{b}", {{"a", "{b}"}, {"b", "x"}}), "{b}x");
}

class GermanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // gettext ignores LANGUAGE in the plain C locale; C.UTF-8 is always there.
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::setenv("LANGUAGE", "de", 1);
        use_translations_from(VANTREL_BUILD_LOCALE_DIR);
    }
};

TEST_F(GermanTest, TheWindowSaysItsStatesInGerman) {
    using interface::Readiness;
    using interface::SessionModel;
    const Readiness ready{Readiness::Kind::Ready, "", {}, {}};
    constexpr std::int64_t t0 = 1'000'000;

    SessionModel model;
    model.readiness_checked(ready);
    EXPECT_EQ(model.screen(t0).state, "Getrennt");
    EXPECT_EQ(model.screen(t0).sentence, "Das VPN ist ausgeschaltet.");

    model.connect_started();
    EXPECT_EQ(model.screen(t0).state, "Verbindung wird hergestellt…");

    model.start_replied(4321);
    model.core_up(4321, t0);
    EXPECT_EQ(model.screen(t0 + 64).state, "Verbunden · 1:04");
    EXPECT_EQ(model.screen(t0 + 64).title, "Verbunden");

    model.core_gone({});
    model.reconnect_planned(t0 + 70);
    const interface::Screen lost = model.screen(t0 + 70);
    EXPECT_EQ(lost.state, "Verbindung verloren");
    EXPECT_EQ(lost.sentence, "Die VPN-Engine hat sich von selbst beendet. Neue Verbindung in 1 s.");

    SessionModel fresh;
    fresh.readiness_checked({Readiness::Kind::NotSetUp, "", {}, {}});
    EXPECT_EQ(fresh.screen(t0).state, "Nicht eingerichtet");
}

} // namespace
} // namespace vantrel

#include "deskprobe/focus_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "deskprobe/paths.h"
#include "tests/run_loop.h"
#include "tests/stdout_capture.h"
#include "tests/temp_home.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string assertionFor(const std::string& identifier) {
    return R"({"data":[{"storeAssertionRecords":[{"assertionDetails":{"assertionDetailsModeIdentifier":")" +
           identifier + R"("},"assertionStartDateTimestamp":100}]}]})";
}
const std::string kOff = R"({"data":[{"storeAssertionRecords":[]}]})";
std::string configurationsNaming(const std::string& name) {
    return R"({"data":[{"modeConfigurations":{"m1":{"mode":{"name":")" + name + R"("}}}}]})";
}

// The focus lines written while `during` runs, as (enabled, modeName) text.
std::vector<std::string> focusLinesDuring(const std::function<void()>& during) {
    std::vector<std::string> lines;
    for (const std::string& text : linesWrittenDuring(during)) {
        json line = json::parse(text);
        lines.push_back(line.at("enabled").get<bool>() ? "on " + line.at("modeName").get<std::string>() : "off");
    }
    return lines;
}

class FocusWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { buildPaths(home_.path()); }
    TempHome home_;
};

}  // namespace

TEST_F(FocusWatcherTest, AReadableDatabaseGivesOneLineDuringStartWhateverTheState) {
    for (const auto& [assertions, expected] :
         {std::pair{assertionFor("m1"), "on Work"}, std::pair{kOff, "off"}}) {
        SCOPED_TRACE(expected);
        TempHome::write(assertionsPath, assertions);
        TempHome::write(modeConfigurationsPath, configurationsNaming("Work"));
        FocusWatcher watcher;
        EXPECT_EQ(focusLinesDuring([&] { watcher.start(); }), std::vector<std::string>{expected});
        EXPECT_EQ(focusLinesDuring([] { runMainLoopFor(200ms); }), std::vector<std::string>{})
            << "nothing more while nothing changes";
    }
}

TEST_F(FocusWatcherTest, ADatabaseThatAppearsAfterStartIsReportedAtTheFirstFiveSecondTick) {
    FocusWatcher watcher;
    EXPECT_EQ(focusLinesDuring([&] { watcher.start(); }), std::vector<std::string>{});
    // Readable assertions but no configurations yet: still nothing at the ticks before.
    TempHome::write(assertionsPath, assertionFor("m1"));
    eventloop::mainLoop().postAfter(3s, [] { TempHome::write(modeConfigurationsPath, configurationsNaming("Work")); });
    EXPECT_EQ(focusLinesDuring([] { runMainLoopFor(4900ms); }), std::vector<std::string>{});
    EXPECT_EQ(focusLinesDuring([] { runMainLoopFor(400ms); }), std::vector<std::string>{"on Work"});
    // Attached now: a change is reported through the stream, not at the next tick.
    TempHome::replace(modeConfigurationsPath, configurationsNaming("Home"));
    EXPECT_EQ(focusLinesDuring([] { runMainLoopFor(300ms); }), std::vector<std::string>{"on Home"});
}

TEST_F(FocusWatcherTest, EachChangeOfStateGivesExactlyOneLineAndNothingElseDoes) {
    TempHome::write(assertionsPath, assertionFor("m1"));
    TempHome::write(modeConfigurationsPath, configurationsNaming("Caf\xc3\xa9"));
    FocusWatcher watcher;
    EXPECT_EQ(focusLinesDuring([&] { watcher.start(); }), std::vector<std::string>{"on Caf\xc3\xa9"});

    struct Step {
        const char* behaviour;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    const std::vector<Step> steps = {
        {"the same state rewritten", [] { TempHome::replace(assertionsPath, assertionFor("m1")); }, {}},
        {"a name that differs only in normalisation",
         [] { TempHome::replace(modeConfigurationsPath, configurationsNaming("Cafe\xcc\x81")); }, {}},
        {"only the name changed, written in place",
         [] { TempHome::write(modeConfigurationsPath, configurationsNaming("Work")); }, {"on Work"}},
        {"only the enabled flag changed", [] { TempHome::replace(assertionsPath, kOff); }, {"off"}},
        {"both changed, through both files in one burst",
         [] {
             TempHome::replace(modeConfigurationsPath, configurationsNaming("Sleep"));
             TempHome::replace(assertionsPath, assertionFor("m1"));
         },
         {"on Sleep"}},
        {"two changes far enough apart for two callbacks, one change of state between them",
         [] {
             TempHome::replace(assertionsPath, kOff);
             eventloop::mainLoop().postAfter(120ms, [] { TempHome::replace(assertionsPath, kOff); });
         },
         {"off"}},
        {"the directory removed: nothing to read, nothing written", [] { std::filesystem::remove_all(dndDirectory); }, {}},
        {"the directory created again with a new state",
         [] {
             std::filesystem::create_directories(dndDirectory);
             TempHome::write(assertionsPath, assertionFor("m1"));
             TempHome::write(modeConfigurationsPath, configurationsNaming("Reading"));
         },
         {"on Reading"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.behaviour);
        EXPECT_EQ(focusLinesDuring([&] {
                      step.change();
                      runMainLoopFor(600ms);
                  }),
                  step.expected);
    }
}

// The assertions file is a link to a file outside the watched directory, so the test can make
// readings fail or succeed without the directory seeing a change.
class FocusWatcherRetryTest : public FocusWatcherTest {
protected:
    void SetUp() override {
        FocusWatcherTest::SetUp();
        outside_ = home_.path() + "/assertions-outside.json";
        TempHome::write(outside_, kOff);
        std::filesystem::create_symlink(outside_, assertionsPath);
        TempHome::write(modeConfigurationsPath, configurationsNaming("Work"));
        watcher_ = std::make_unique<FocusWatcher>();
        EXPECT_EQ(focusLinesDuring([&] { watcher_->start(); }), std::vector<std::string>{"off"});
    }
    // Breaks the readings, then touches the directory so that the stream calls back at 50 ms.
    void breakReadingsAndTouch() {
        TempHome::write(outside_, "{broken");
        TempHome::write(home_.db() + "/touched", "x");
    }
    // Breaks the readings and touches the directory, then mends the readings 75 ms later, and
    // does `then` there: after the window's failed reading, since timers fire in deadline order
    // however late the loop runs, and before its retry 100 ms after that reading. The loop
    // stops there; the lines written until then.
    std::vector<std::string> failOnceAndMendBeforeTheRetry(const std::function<void()>& then) {
        return focusLinesDuring([&] {
            breakReadingsAndTouch();
            runMainLoopFor(5ms);  // the stream takes in the touch: its 50 ms window begins
            eventloop::mainLoop().postAfter(75ms, [&] {
                TempHome::write(outside_, assertionFor("m1"));
                then();
                eventloop::mainLoop().stop();
            });
            eventloop::mainLoop().run();
        });
    }
    std::string outside_;
    std::unique_ptr<FocusWatcher> watcher_;
};

TEST_F(FocusWatcherRetryTest, AReadingThatFailsOnceIsRetriedAboutATenthOfASecondLater) {
    EXPECT_EQ(failOnceAndMendBeforeTheRetry([] {}), std::vector<std::string>{}) << "no line before the retry";
    EXPECT_EQ(focusLinesDuring([] { runMainLoopFor(200ms); }), std::vector<std::string>{"on Work"});
}

TEST_F(FocusWatcherRetryTest, FourFailedReadingsEndTheSequenceUntilTheNextChange) {
    EXPECT_EQ(focusLinesDuring([&] {
                  breakReadingsAndTouch();
                  runMainLoopFor(5ms);  // the stream takes in the touch: its 50 ms window begins
                  // Readings at about 50, 150, 250 and 350 ms; a fifth would come at about 450.
                  eventloop::mainLoop().postAfter(400ms, [&] { TempHome::write(outside_, assertionFor("m1")); });
                  runMainLoopFor(1000ms);
              }),
              std::vector<std::string>{}) << "no fifth reading";
    EXPECT_EQ(focusLinesDuring([&] {
                  TempHome::write(home_.db() + "/touched", "y");
                  runMainLoopFor(200ms);
              }),
              std::vector<std::string>{"on Work"});
}

TEST_F(FocusWatcherRetryTest, AWatcherThatIsGoneMakesNoRetryItHadPending) {
    EXPECT_EQ(failOnceAndMendBeforeTheRetry([&] { watcher_.reset(); }), std::vector<std::string>{});
    EXPECT_EQ(focusLinesDuring([] { runMainLoopFor(200ms); }), std::vector<std::string>{})
        << "the retry that was pending";
}

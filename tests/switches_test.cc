/*
 * Tests for the bridge's switch board and its helper functions, driven entirely through calls and
 * not through a bus. Each board test starts from reset() and ownerIs(), feeds it BusSignal values
 * through signalArrived(), and answers the Read values those calls return with readDone(); it then
 * checks isOn(), doNotDisturb(), settled() and heardFromEach(). In those tests a read is answered
 * with true, false or std::nullopt for "could not tell", and a read from an owner since replaced
 * is shown to be dropped. The later tests check the pure helpers (mako modes, failed-read errors,
 * dconf notices, command words, settings to write) against tables of inputs.
 */
#include "bridge/switches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

namespace bridge {
// Reads named in a failure's message.
void PrintTo(const Read& read, std::ostream* out) {
    *out << "{switch " << static_cast<int>(read.which) << ", '" << read.owner << "'}";
}
}  // namespace bridge

namespace {

using bridge::BusSignal;
using bridge::Read;
using bridge::Switch;

// Unique connection names that boardWithEveryDaemon makes the owners of the daemons' bus names; a
// signal counts only when its sender matches the owner the board holds for the switch's name.
constexpr const char* kNotifications = ":1.10";  // owns org.freedesktop.Notifications
constexpr const char* kSwaync = ":1.11";         // owns org.erikreider.swaync.cc
constexpr const char* kXfconf = ":1.12";
constexpr const char* kDconf = ":1.13";
// Owns nothing in boardWithEveryDaemon, so every signal it sends should leave the board unchanged;
// one test makes it swaync's owner through the bus.
constexpr const char* kStranger = ":1.99";       // any other client on the bus

// Object paths the signals arrive on; the cases show that the right property on another path is
// ignored, such as mako's Modes on the notification server's path.
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kMakoPath = "/fr/emersion/Mako";
// The read the board asks for GNOME's switch; it carries no owner, and reset() returns it on a
// board with no owners at all.
const std::vector<Read> kGnomeRead = {{Switch::gnome, ""}};

// Builds NameOwnerChanged on the bus's own object path; the sender decides whether the board
// believes it, and an empty newOwner means the name has no owner.
BusSignal ownerChange(const char* sender, const char* name, const char* newOwner) {
    return {sender, "/org/freedesktop/DBus", bridge::NameOwnerChanged{name, newOwner}};
}

// Every daemon present and read, every switch off.
bridge::SwitchBoard boardWithEveryDaemon() {
    // Starting from a default board rather than a copy keeps each test's outstanding reads its
    // own.
    bridge::SwitchBoard board;
    // reset() already asks for GNOME's read, so it is collected with the others and answered
    // below.
    std::vector<Read> reads = board.reset();
    for (auto [name, owner] : {std::pair{"org.freedesktop.Notifications", kNotifications},
                               std::pair{"org.erikreider.swaync.cc", kSwaync}, std::pair{"org.xfce.Xfconf", kXfconf},
                               std::pair{"ca.desrt.dconf", kDconf}}) {
        // The reads this owner should be asked for; the notification server's name gives three
        // (dunst, KDE, mako), as later tests show.
        auto more = board.ownerIs(name, owner);
        reads.insert(reads.end(), more.begin(), more.end());
    }
    // Answering every read with false leaves each switch heard from and off; a board with any read
    // left unanswered would not be heardFromEach(), as
    // TheFirstStateWaitsUntilEachSwitchHasBeenHeardFrom shows.
    for (const Read& read : reads) board.readDone(read, false);
    return board;
}

// A set, so expected and actual switches compare without regard to the order of bridge::kSwitches.
std::set<Switch> switchesOn(const bridge::SwitchBoard& board) {
    std::set<Switch> on;
    for (Switch which : bridge::kSwitches)
        if (board.isOn(which)) on.insert(which);
    return on;
}

// Table test: each signal goes to a fresh, fully read board, and the case lists the switches it
// should turn on and the reads it should start.
TEST(Switches, ASignalMovesItsSwitchOnlyWhenItsDaemonSentIt) {
    using bridge::PropertiesChanged;
    // on holds the switches expected on after the signal; reads holds the reads signalArrived
    // should return, matched in order and printed through PrintTo on failure.
    struct Case {
        const char* behaviour;
        BusSignal signal;
        std::set<Switch> on;
        std::vector<Read> reads;
    };
    // A case is negative when the sender, object path, interface, channel, property or dconf
    // database is wrong; each of those alone keeps the switch off with no read.
    const Case cases[] = {
        {"dunst paused", {kNotifications, kNotificationsPath, PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}},
         {Switch::dunst}, {}},
        {"dunst paused among other properties",
         {kNotifications, kNotificationsPath,
          PropertiesChanged{"org.dunstproject.cmd0", {{"displayedLength", false}, {"paused", true}}, {}}},
         {Switch::dunst}, {}},
        {"paused sent by another client",
         {kStranger, kNotificationsPath, PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}}, {}, {}},
        {"paused on another object",
         {kNotifications, "/org/dunstproject", PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}}, {}, {}},
        {"paused of another interface",
         {kNotifications, kNotificationsPath, PropertiesChanged{"org.freedesktop.Notifications", {{"paused", true}}, {}}},
         {}, {}},
        {"paused invalidated: read again",
         {kNotifications, kNotificationsPath, PropertiesChanged{"org.dunstproject.cmd0", {}, {"paused"}}}, {},
         {{Switch::dunst, kNotifications}}},
        {"KDE inhibited",
         {kNotifications, kNotificationsPath, PropertiesChanged{"org.freedesktop.Notifications", {{"Inhibited", true}}, {}}},
         {Switch::kde}, {}},
        {"Inhibited sent by another client",
         {kStranger, kNotificationsPath, PropertiesChanged{"org.freedesktop.Notifications", {{"Inhibited", true}}, {}}},
         {}, {}},
        {"Inhibited invalidated: read again",
         {kNotifications, kNotificationsPath, PropertiesChanged{"org.freedesktop.Notifications", {}, {"Inhibited"}}}, {},
         {{Switch::kde, kNotifications}}},
        {"swaync's Subscribe with Do Not Disturb", {kSwaync, "/org/erikreider/swaync/cc", bridge::SwayncSubscribe{true}},
         {Switch::swaync}, {}},
        {"Subscribe sent by another client", {kStranger, "/org/erikreider/swaync/cc", bridge::SwayncSubscribe{true}}, {},
         {}},
        {"Subscribe sent by the notification server, which is not swaync",
         {kNotifications, "/org/erikreider/swaync/cc", bridge::SwayncSubscribe{true}}, {}, {}},
        {"swaync's OnDndToggle", {kSwaync, kNotificationsPath, bridge::DndToggle{true}}, {Switch::swaync}, {}},
        {"OnDndToggle sent by the notification server, which is not swaync",
         {kNotifications, kNotificationsPath, bridge::DndToggle{true}}, {}, {}},
        {"xfconf's do-not-disturb set",
         {kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyChanged{"xfce4-notifyd", "/do-not-disturb", true}},
         {Switch::xfce}, {}},
        {"the property in another channel",
         {kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyChanged{"xfce4-panel", "/do-not-disturb", true}}, {}, {}},
        {"another property of the channel",
         {kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyChanged{"xfce4-notifyd", "/do-slow-fadeout", true}}, {},
         {}},
        {"xfconf's change sent by another client",
         {kStranger, "/org/xfce/Xfconf", bridge::XfconfPropertyChanged{"xfce4-notifyd", "/do-not-disturb", true}}, {},
         {}},
        {"mako's modes invalidated: read again",
         {kNotifications, kMakoPath, PropertiesChanged{"fr.emersion.Mako", {}, {"Modes"}}}, {},
         {{Switch::mako, kNotifications}}},
        {"mako's modes sent along, which are no boolean: read again",
         {kNotifications, kMakoPath, PropertiesChanged{"fr.emersion.Mako", {{"Modes", false}}, {}}}, {},
         {{Switch::mako, kNotifications}}},
        {"another property of mako's",
         {kNotifications, kMakoPath, PropertiesChanged{"fr.emersion.Mako", {}, {"Notifications"}}}, {}, {}},
        {"Modes invalidated by another client",
         {kStranger, kMakoPath, PropertiesChanged{"fr.emersion.Mako", {}, {"Modes"}}}, {}, {}},
        {"Modes invalidated on the notification server's object",
         {kNotifications, kNotificationsPath, PropertiesChanged{"fr.emersion.Mako", {}, {"Modes"}}}, {}, {}},
        {"paused set on mako's object",
         {kNotifications, kMakoPath, PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}}, {}, {}},
        {"dconf's notice of the key: read the database",
         {kDconf, "/ca/desrt/dconf/Writer/user",
          bridge::DconfNotify{"/org/gnome/desktop/notifications/show-banners", {""}}},
         {}, kGnomeRead},
        {"dconf's notice of another key",
         {kDconf, "/ca/desrt/dconf/Writer/user", bridge::DconfNotify{"/org/gnome/desktop/interface/", {"font-name"}}},
         {}, {}},
        {"dconf's notice for another database",
         {kDconf, "/ca/desrt/dconf/Writer/other",
          bridge::DconfNotify{"/org/gnome/desktop/notifications/show-banners", {""}}},
         {}, {}},
        {"dconf's notice sent by another client",
         {kStranger, "/ca/desrt/dconf/Writer/user",
          bridge::DconfNotify{"/org/gnome/desktop/notifications/show-banners", {""}}},
         {}, {}},
    };
    // A new board per case keeps one case's switch from leaking into the next.
    for (const Case& c : cases) {
        bridge::SwitchBoard board = boardWithEveryDaemon();
        EXPECT_EQ(board.signalArrived(c.signal), c.reads) << c.behaviour;
        EXPECT_EQ(switchesOn(board), c.on) << c.behaviour;
        // With every read answered, doNotDisturb() is true exactly when some switch is on.
        EXPECT_EQ(board.doNotDisturb(), !c.on.empty()) << c.behaviour;
    }
}

// A switch stores the last value sent, not a count: two pausedOn then one pausedOff ends off,
// where counting would leave one on.
TEST(Switches, ASwitchFollowsItsValueAndNotTheNumberOfSignals) {
    bridge::SwitchBoard board = boardWithEveryDaemon();
    BusSignal pausedOn{kNotifications, kNotificationsPath,
                       bridge::PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}};
    BusSignal pausedOff{kNotifications, kNotificationsPath,
                        bridge::PropertiesChanged{"org.dunstproject.cmd0", {{"paused", false}}, {}}};
    board.signalArrived(pausedOn);
    board.signalArrived(pausedOn);  // dunst repeats a set of the same value
    board.signalArrived(pausedOff);
    EXPECT_FALSE(board.doNotDisturb());

    // XFCE on first, so dunst's on and off below must not clear it: doNotDisturb() is the OR of
    // the switches.
    board.signalArrived({kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyChanged{"xfce4-notifyd", "/do-not-disturb", true}});
    board.signalArrived(pausedOn);
    board.signalArrived(pausedOff);
    EXPECT_TRUE(board.doNotDisturb()) << "XFCE's switch is still on";
    // A removed xfconf property counts as false, the same as setting it to false.
    board.signalArrived({kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyRemoved{"xfce4-notifyd", "/do-not-disturb"}});
    EXPECT_FALSE(board.doNotDisturb()) << "a removed property is off";
}

// The board takes owners only from NameOwnerChanged sent by the bus itself; a client's claim
// starts no read and moves no owner.
TEST(Switches, OnlyTheBusTellsWhoOwnsAName) {
    bridge::SwitchBoard board = boardWithEveryDaemon();
    // Another client claims the notification server has passed to it, then speaks for it.
    EXPECT_EQ(board.signalArrived(ownerChange(kStranger, "org.freedesktop.Notifications", kStranger)),
              std::vector<Read>{});
    // kNotifications still owns the name, so this signal from kStranger is ignored and dunst stays
    // off.
    board.signalArrived({kStranger, kNotificationsPath,
                         bridge::PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}});
    EXPECT_FALSE(board.doNotDisturb());
    // The bus's own word on a name nobody follows changes nothing either.
    EXPECT_EQ(board.signalArrived(ownerChange("org.freedesktop.DBus", "org.example.Other", ":1.50")),
              std::vector<Read>{});
}

// A change of owner turns the name's switches off at once and reads them again from the new owner.
TEST(Switches, ANewOwnerIsOffUntilItHasBeenRead) {
    bridge::SwitchBoard board = boardWithEveryDaemon();
    // Dunst turned on by the current owner, so the owner change below has something to clear.
    board.signalArrived({kNotifications, kNotificationsPath,
                         bridge::PropertiesChanged{"org.dunstproject.cmd0", {{"paused", true}}, {}}});
    ASSERT_TRUE(board.doNotDisturb());

    // dunst restarted: every switch of the notification server's name is read from the new owner.
    const std::vector<Read> reads = board.signalArrived(ownerChange("org.freedesktop.DBus", "org.freedesktop.Notifications", ":1.20"));
    // The reads come in the order dunst, KDE, mako, all addressed to the new owner.
    EXPECT_EQ(reads, (std::vector<Read>{{Switch::dunst, ":1.20"}, {Switch::kde, ":1.20"}, {Switch::mako, ":1.20"}}));
    // Off already, before any read answers: the old owner's value is not carried over.
    EXPECT_FALSE(board.doNotDisturb());
    // Unsettled while any read is outstanding; each readDone below removes one.
    EXPECT_FALSE(board.settled());
    board.readDone(reads[0], true);
    EXPECT_FALSE(board.settled()) << "KDE's and mako's switches are still being read";
    board.readDone(reads[1], false);
    board.readDone(reads[2], false);
    EXPECT_TRUE(board.settled());
    // Only the switch answered true is on; KDE and mako answered false.
    EXPECT_EQ(switchesOn(board), std::set<Switch>{Switch::dunst});

    // The daemon gone: off, with nobody to ask.
    EXPECT_EQ(board.signalArrived(ownerChange("org.freedesktop.DBus", "org.freedesktop.Notifications", "")),
              std::vector<Read>{});
    // An empty new owner leaves no one to read, so the switches stay off and no read is
    // outstanding.
    EXPECT_FALSE(board.doNotDisturb());
    EXPECT_TRUE(board.settled());
}

// Two owner changes in a row start two reads of XFCE's switch; only the one from the latest owner
// may set it.
TEST(Switches, AReadAnsweredByAnOwnerSinceReplacedIsDropped) {
    bridge::SwitchBoard board = boardWithEveryDaemon();
    const auto first = board.signalArrived(ownerChange("org.freedesktop.DBus", "org.xfce.Xfconf", ":1.30"));
    const auto second = board.signalArrived(ownerChange("org.freedesktop.DBus", "org.xfce.Xfconf", ":1.31"));
    // Answered by :1.30, replaced by :1.31: the true is discarded, yet that read no longer keeps
    // the board unsettled on its own.
    board.readDone(first.at(0), true);
    EXPECT_FALSE(board.isOn(Switch::xfce));
    EXPECT_FALSE(board.settled());
    // std::nullopt keeps the switch as it was, here off, and settles the board as the last
    // outstanding read.
    board.readDone(second.at(0), std::nullopt);  // could not tell: stays as it was
    EXPECT_FALSE(board.isOn(Switch::xfce));
    EXPECT_TRUE(board.settled());
}

// GNOME's switch lives in the dconf database, so it is read at every reset and whenever dconf's
// name changes owner, whether to a new owner or to none.
TEST(Switches, GnomesDatabaseIsReadAtEveryStartAndWhoeverWritesIt) {
    bridge::SwitchBoard board;
    // A board with no owners still returns GNOME's read, and is unsettled until it is answered.
    EXPECT_EQ(board.reset(), kGnomeRead);
    EXPECT_FALSE(board.settled());
    board.readDone({Switch::gnome, ""}, true);
    EXPECT_TRUE(board.doNotDisturb());
    // A new writer may have changed the database, so the switch is read again.
    EXPECT_EQ(board.ownerIs("ca.desrt.dconf", ":1.40"), kGnomeRead);
    board.readDone({Switch::gnome, ""}, true);
    // Even dconf leaving triggers a read, unlike the notification server's name, whose switches
    // need an owner to read them.
    EXPECT_EQ(board.ownerIs("ca.desrt.dconf", ""), kGnomeRead);
    board.readDone({Switch::gnome, ""}, true);
    EXPECT_TRUE(board.doNotDisturb()) << "the database keeps the switch when its writer has gone";

    // A new connection forgets everything: owners, switches and reads outstanding.
    board.ownerIs("org.freedesktop.Notifications", ":1.41");
    // After reset() only GNOME's read is returned, whatever owner the notification server's name
    // had before.
    EXPECT_EQ(board.reset(), kGnomeRead);
    // Off right after reset(), although GNOME's switch was on before it.
    EXPECT_FALSE(board.doNotDisturb());
    board.readDone({Switch::gnome, ""}, false);
    EXPECT_TRUE(board.settled());
    // reset() forgot :1.41, so naming it as owner again reads its three switches anew.
    EXPECT_EQ(board.ownerIs("org.freedesktop.Notifications", ":1.41"),
              (std::vector<Read>{{Switch::dunst, ":1.41"}, {Switch::kde, ":1.41"}, {Switch::mako, ":1.41"}}));

    // While nobody writes it, the read made at the reset stands.
    EXPECT_EQ(board.reset(), kGnomeRead);
    EXPECT_EQ(board.ownerIs("ca.desrt.dconf", ""), std::vector<Read>{});
}

// Checked for each of the three switches the notification server's daemons invalidate rather than
// send: a re-read does not clear the value already known.
TEST(Switches, ASwitchBeingReadAgainKeepsWhatItsDaemonLastSaid) {
    using bridge::PropertiesChanged;
    struct Case {
        const char* behaviour;
        BusSignal invalidation;
    };
    const Case cases[] = {
        {"dunst's paused",
         {kNotifications, kNotificationsPath, PropertiesChanged{"org.dunstproject.cmd0", {}, {"paused"}}}},
        {"KDE's Inhibited",
         {kNotifications, kNotificationsPath, PropertiesChanged{"org.freedesktop.Notifications", {}, {"Inhibited"}}}},
        {"mako's Modes", {kNotifications, kMakoPath, PropertiesChanged{"fr.emersion.Mako", {}, {"Modes"}}}},
    };
    for (const Case& c : cases) {
        bridge::SwitchBoard board = boardWithEveryDaemon();
        // An invalidation sends no value, so it starts one read and leaves the switch as it was.
        const std::vector<Read> first = board.signalArrived(c.invalidation);
        ASSERT_EQ(first.size(), 1u) << c.behaviour;
        board.readDone(first[0], true);
        // The switch is on before the later invalidations, so keeping it on while being read is
        // observable.
        ASSERT_TRUE(board.doNotDisturb()) << c.behaviour;

        // Invalidated again, by a daemon that is slow to answer or never does.
        const std::vector<Read> second = board.signalArrived(c.invalidation);
        // Two reads outstanding for the same switch and owner; both are answered below, in order.
        const std::vector<Read> third = board.signalArrived(c.invalidation);
        EXPECT_TRUE(board.doNotDisturb()) << c.behaviour << ": on while being read";
        // The switch already has a value, so outstanding reads do not make it unheard.
        EXPECT_TRUE(board.heardFromEach()) << c.behaviour;
        // The earlier read timing out leaves the value true; only a definite answer moves it.
        board.readDone(second.at(0), std::nullopt);  // timed out
        EXPECT_TRUE(board.doNotDisturb()) << c.behaviour << ": a read that could not tell changes nothing";
        // The later read says false, and the switch goes off.
        board.readDone(third.at(0), false);
        EXPECT_FALSE(board.doNotDisturb()) << c.behaviour << ": off once the daemon says so";
    }
}

// Reads left unanswered for one switch must not delay the others: XFCE's signal takes effect at
// once.
TEST(Switches, AReadInProgressHoldsBackNoOtherSwitch) {
    bridge::SwitchBoard board = boardWithEveryDaemon();
    // Another client takes a free daemon name, and the notification server invalidates its
    // switch: neither answers the reads that starts.
    board.signalArrived(ownerChange("org.freedesktop.DBus", "org.freedesktop.Notifications", ""));
    const auto swayncRead =
        board.signalArrived(ownerChange("org.freedesktop.DBus", "org.erikreider.swaync.cc", kStranger));
    const auto notificationReads =
        board.signalArrived(ownerChange("org.freedesktop.DBus", "org.freedesktop.Notifications", ":1.20"));
    // The new owner invalidates dunst's paused, adding a read to those the owner change started.
    const auto pausedRead = board.signalArrived(
        {":1.20", kNotificationsPath, bridge::PropertiesChanged{"org.dunstproject.cmd0", {}, {"paused"}}});
    ASSERT_FALSE(board.settled());

    board.signalArrived(
        {kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyChanged{"xfce4-notifyd", "/do-not-disturb", true}});
    // boardWithEveryDaemon had heard from every switch, and heardFromEach() still holds with reads
    // outstanding.
    EXPECT_TRUE(board.heardFromEach());
    EXPECT_TRUE(board.doNotDisturb()) << "XFCE's switch counts at once";
    board.signalArrived(
        {kXfconf, "/org/xfce/Xfconf", bridge::XfconfPropertyRemoved{"xfce4-notifyd", "/do-not-disturb"}});
    EXPECT_FALSE(board.doNotDisturb());

    // The name changes hands again and the reads time out: still nothing on.
    board.signalArrived(ownerChange("org.freedesktop.DBus", "org.erikreider.swaync.cc", ""));
    // Every outstanding read ends with std::nullopt, so no switch takes a value from them.
    for (const auto& reads : {swayncRead, notificationReads, pausedRead})
        for (const Read& read : reads) board.readDone(read, std::nullopt);
    // No read is left, so the board settles, and with every switch still off nothing is on.
    EXPECT_TRUE(board.settled());
    EXPECT_EQ(switchesOn(board), std::set<Switch>{});
}

// Before its first state a board is not heardFromEach() until each present daemon's switches have
// an answer, a lack of owner, or an end of their read.
TEST(Switches, TheFirstStateWaitsUntilEachSwitchHasBeenHeardFrom) {
    // A board just connected, every daemon there, every read answered but the last
    // notification server read; then how that one ends.
    struct Case {
        const char* behaviour;
        // end acts on the board with the single read still outstanding.
        std::function<void(bridge::SwitchBoard&, const Read&)> end;
        // heard and doNotDisturb are heardFromEach() and doNotDisturb() expected after end.
        bool heard;
        bool doNotDisturb;
    };
    const Case cases[] = {
        {"still being read", [](bridge::SwitchBoard&, const Read&) {}, false, false},
        {"answered on", [](bridge::SwitchBoard& b, const Read& r) { b.readDone(r, true); }, true, true},
        {"answered off", [](bridge::SwitchBoard& b, const Read& r) { b.readDone(r, false); }, true, false},
        {"could not tell", [](bridge::SwitchBoard& b, const Read& r) { b.readDone(r, std::nullopt); }, true, false},
        {"its daemon gone",
         [](bridge::SwitchBoard& b, const Read&) { b.ownerIs("org.freedesktop.Notifications", ""); }, true, false},
        {"its daemon replaced, the new one not yet answering",
         [](bridge::SwitchBoard& b, const Read&) { b.ownerIs("org.freedesktop.Notifications", ":1.21"); }, false,
         false},
        {"its daemon replaced, then the read answered by the old one",
         [](bridge::SwitchBoard& b, const Read& r) {
             b.ownerIs("org.freedesktop.Notifications", ":1.21");
             b.readDone(r, true);
         },
         true, false},
    };
    for (const Case& c : cases) {
        bridge::SwitchBoard board;
        // The reads from reset() are collected with those from ownerIs() so that all but one are
        // answered below.
        std::vector<Read> reads = board.reset();
        // A freshly reset board has heard from nothing.
        EXPECT_FALSE(board.heardFromEach()) << c.behaviour;
        // swaync and dconf get empty owners, so this board has fewer daemons than
        // boardWithEveryDaemon.
        for (auto [name, owner] : {std::pair{"org.freedesktop.Notifications", kNotifications},
                                   std::pair{"org.erikreider.swaync.cc", ""}, std::pair{"org.xfce.Xfconf", kXfconf},
                                   std::pair{"ca.desrt.dconf", ""}}) {
            auto more = board.ownerIs(name, owner);
            reads.insert(reads.end(), more.begin(), more.end());
        }
        // Mako's read from the notification server is the one held back, whatever position it has
        // among the reads.
        const auto last = std::find(reads.begin(), reads.end(), Read{Switch::mako, kNotifications});
        ASSERT_NE(last, reads.end());
        // Answering the rest with false means only the held-back read decides heardFromEach() and
        // doNotDisturb().
        for (const Read& read : reads)
            if (read != *last) board.readDone(read, false);
        EXPECT_FALSE(board.heardFromEach()) << c.behaviour << ": mako's read outstanding";
        // In the last case the read is answered only after its owner was replaced: heardFromEach()
        // becomes true, yet the true it carries is dropped and doNotDisturb() stays false.
        c.end(board, *last);
        EXPECT_EQ(board.heardFromEach(), c.heard) << c.behaviour;
        EXPECT_EQ(board.doNotDisturb(), c.doNotDisturb) << c.behaviour;
    }
}

// makoModesMeanDoNotDisturb is true when any mode equals "do-not-disturb" exactly, as spelt and
// with no trailing space, and ignores the other modes.
TEST(Switches, MakosModesHoldDoNotDisturbByTheNameItsManualGivesIt) {
    struct Case {
        std::vector<std::string> modes;
        bool doNotDisturb;
    };
    const Case cases[] = {
        {{}, false},
        {{"default"}, false},  // mako's modes at start
        {{"do-not-disturb"}, true},
        {{"default", "do-not-disturb"}, true},  // makoctl mode -a do-not-disturb
        {{"work", "do-not-disturb", "away"}, true},
        {{"Do-Not-Disturb"}, false},  // mako compares modes as spelt
        {{"do-not-disturb "}, false},
        {{"do-not-disturb-later"}, false},
        {{"do_not_disturb"}, false},
        {{"dnd"}, false},
        {{""}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Quotes each mode so that empty strings and trailing spaces show in a failure message.
        for (const std::string& mode : c.modes) shown += "'" + mode + "' ";
        EXPECT_EQ(bridge::makoModesMeanDoNotDisturb(c.modes), c.doNotDisturb) << shown;
    }
}

// A read that failed with an error saying the daemon lacks the method, interface or property is
// false: that daemon has no such switch. Any other error gives std::nullopt, which readDone treats
// as "could not tell".
TEST(Switches, AFailedReadIsOffOnlyWhenTheDaemonHasNoSuchSwitch) {
    struct Case {
        const char* error;
        std::optional<bool> value;
    };
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.UnknownMethod", false},     // swaync asked for dunst's property
        {"org.freedesktop.DBus.Error.UnknownInterface", false},
        {"org.freedesktop.DBus.Error.UnknownProperty", false},
        {"org.freedesktop.DBus.Error.InvalidArgs", false},       // GLib's answer for a property it lacks
        {"org.xfce.Xfconf.Error.PropertyNotFound", false},       // never set
        {"org.freedesktop.DBus.Error.NoReply", std::nullopt},    // no answer in time
        {"org.freedesktop.DBus.Error.ServiceUnknown", std::nullopt},
        {"org.freedesktop.DBus.Error.Disconnected", std::nullopt},
        {"org.example.Error.Failed", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(bridge::valueOfFailedRead(c.error), c.value) << c.error;
}

// dconf joins prefix and each change; the notice covers the key when a joined path equals it or
// ends in '/' and begins the key. An empty change list stands for the prefix alone.
TEST(Switches, DconfsNoticeCoversTheKeyOrAFolderAboveIt) {
    constexpr const char* key = "/org/gnome/desktop/notifications/show-banners";
    struct Case {
        const char* prefix;
        std::vector<std::string> changes;
        bool covers;
    };
    // Example: "/org/gnome/" plus "desktop/notifications/" ends in a slash and begins the key, so
    // it covers it; "/org/gnome/desktop/notifications" has no slash and does not.
    const Case cases[] = {
        {"/org/gnome/desktop/notifications/show-banners", {""}, true},
        {"/org/gnome/desktop/notifications/show-banners", {}, true},
        {"/org/gnome/desktop/notifications/", {"show-banners", "application-children"}, true},
        {"/org/gnome/desktop/notifications/", {"application-children"}, false},
        {"/org/gnome/desktop/notifications/", {""}, true},  // the folder reset
        {"/", {""}, true},
        {"/org/gnome/", {"desktop/notifications/", "desktop/interface/font-name"}, true},
        {"/org/gnome/desktop/notifications/show-banners-extra", {""}, false},
        {"/org/gnome/desktop/notifications/show", {""}, false},
        {"/org/gnome/desktop/notifications", {""}, false},  // no folder without its slash
        {"", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bridge::dconfNotifyCovers(c.prefix, c.changes, key), c.covers)
            << c.prefix << " with " << c.changes.size() << " changes";
}

// commandNamed accepts only the exact lowercase words, with no dashes, capitals or spaces.
TEST(Switches, OnlyTheThreeCommandWordsAreCommands) {
    using bridge::Command;
    const std::pair<const char*, std::optional<Command>> cases[] = {
        {"on", Command::on},   {"off", Command::off}, {"toggle", Command::toggle}, {"On", std::nullopt},
        {"--on", std::nullopt}, {"toggle ", std::nullopt}, {"", std::nullopt},      {"status", std::nullopt},
    };
    for (const auto& [word, command] : cases) EXPECT_EQ(bridge::commandNamed(word), command) << "'" << word << "'";
}

// settingFor picks one target for every switch: on for on, off for off, and for toggle, on only
// when no live switch is on. It writes only the settable switches not already at that target.
TEST(Switches, ACommandWritesEverySettableLiveSwitchNotAlreadyAsItAsks) {
    using bridge::Command;
    using bridge::LiveSwitch;
    struct Case {
        const char* behaviour;
        Command command;
        std::vector<LiveSwitch> live;
        // KDE's switch counts toward the current state but is not settable, so a list with only
        // KDE, or none, has nothing to set.
        std::optional<bool> doNotDisturb;  // nothing: no switch to set
        std::vector<Switch> writes;
    };
    const Case cases[] = {
        {"toggle from off turns on", Command::toggle, {{Switch::dunst, false}}, true, {Switch::dunst}},
        {"toggle from on turns off", Command::toggle, {{Switch::dunst, true}}, false, {Switch::dunst}},
        {"toggle with every switch off turns each on", Command::toggle,
         {{Switch::gnome, false}, {Switch::xfce, false}}, true, {Switch::gnome, Switch::xfce}},
        {"toggle with one switch of two on turns the one off, as the bridge shows on", Command::toggle,
         {{Switch::gnome, false}, {Switch::swaync, true}}, false, {Switch::swaync}},
        {"toggle with both on turns both off", Command::toggle, {{Switch::gnome, true}, {Switch::swaync, true}},
         false, {Switch::gnome, Switch::swaync}},
        {"on writes only the switch that is off", Command::on, {{Switch::gnome, false}, {Switch::xfce, true}}, true,
         {Switch::gnome}},
        {"on again writes nothing", Command::on, {{Switch::gnome, true}, {Switch::xfce, true}}, true, {}},
        {"off writes only the switch that is on", Command::off, {{Switch::mako, true}, {Switch::xfce, false}}, false,
         {Switch::mako}},
        {"off again writes nothing", Command::off, {{Switch::mako, false}}, false, {}},
        {"KDE's inhibition counts in the state toggled but is never written", Command::toggle,
         {{Switch::kde, true}, {Switch::gnome, false}}, false, {}},
        {"KDE uninhibited: the other switch is toggled", Command::toggle, {{Switch::kde, false}, {Switch::gnome, false}},
         true, {Switch::gnome}},
        {"on beside KDE sets the other switch alone", Command::on, {{Switch::kde, false}, {Switch::xfce, false}}, true,
         {Switch::xfce}},
        {"KDE alone: nothing to set", Command::toggle, {{Switch::kde, true}}, std::nullopt, {}},
        {"no live switch: nothing to set", Command::on, {}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const std::optional<bridge::Setting> setting = bridge::settingFor(c.command, c.live);
        // ASSERT, not EXPECT, stops the case before setting is dereferenced when it is empty.
        ASSERT_EQ(setting.has_value(), c.doNotDisturb.has_value()) << c.behaviour;
        if (!setting) continue;
        EXPECT_EQ(setting->doNotDisturb, *c.doNotDisturb) << c.behaviour;
        EXPECT_EQ(setting->writes, c.writes) << c.behaviour;
    }
}

// makoModesWith appends "do-not-disturb" at the end or removes it, keeping the other modes in
// their order and never adding it twice.
TEST(Switches, MakosDoNotDisturbModeIsAddedOrRemovedKeepingTheOtherModes) {
    struct Case {
        std::vector<std::string> modes;
        bool doNotDisturb;
        std::vector<std::string> result;
    };
    const Case cases[] = {
        {{"default"}, true, {"default", "do-not-disturb"}},
        {{"default", "work"}, true, {"default", "work", "do-not-disturb"}},
        {{"default", "do-not-disturb", "work"}, false, {"default", "work"}},
        {{"do-not-disturb"}, false, {}},
        {{}, true, {"do-not-disturb"}},
        {{"default", "do-not-disturb"}, true, {"default", "do-not-disturb"}},  // once
        {{"Do-Not-Disturb"}, false, {"Do-Not-Disturb"}},  // another mode, as mako compares them
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& mode : c.modes) shown += "'" + mode + "' ";
        // The modes and the requested value go into the failure message, so it names the failing
        // case.
        EXPECT_EQ(bridge::makoModesWith(c.modes, c.doNotDisturb), c.result) << shown << c.doNotDisturb;
    }
}

}  // namespace

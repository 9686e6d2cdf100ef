/*
 * Tests how the places where servers might listen are found: the socket paths to watch, the
 * network addresses, and whether some other kind of place could be tried. Bus address lists and
 * sound server lists are parsed on their own. The client configuration is read line by line,
 * following its includes and its ".d" folder. pulseServerPlaces then picks from the environment
 * and that configuration. The last test checks that a configuration not read to its end is
 * replaced in PULSE_CLIENTCONFIG by a /proc/self/fd path to an in-memory copy. Environment keeps
 * each case's variables from leaking into the next.
 */
#include "platform/server_places.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files.h"

#include "tests/temp_home.h"

using platform::NetworkAddress;
using platform::ServerPlaces;

namespace platform {
// Failures name the places rather than their bytes.
void PrintTo(const ServerPlaces& places, std::ostream* out) {
    *out << "{paths:";
    // gtest finds this PrintTo in namespace platform and uses it when an expectation on
    // ServerPlaces fails; elsewhere is printed only when set.
    for (const std::string& path : places.socketPaths) *out << " " << path;
    *out << (places.elsewhere ? "; elsewhere" : "") << "; network:";
    for (const NetworkAddress& address : places.networkAddresses) *out << " " << address.host << " port " << address.port;
    *out << "}";
}
}  // namespace platform

namespace {

// Sets environment variables for one test and puts back what was there.
class Environment {
public:
    // Each saved name goes back to its value from before the first set(): set again if it had one,
    // unset if it had none.
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    // The original value is saved only on a name's first set, so setting it twice still restores
    // what was there before; a nullopt value unsets the name.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(ServerPlaces, ABusAddressListNamesEverySocketPathAndWhetherAnythingElseIsTried) {
    struct Case {
        const char* behaviour;
        const char* addresses;
        ServerPlaces expected;
    };
    // Each semicolon-separated entry is judged alone. An absolute unix path, after %-unescaping,
    // is watched, and runtime=yes maps to the bus in the given runtime folder. Abstract sockets,
    // tcp, unixexec, relative paths and bad escapes only set elsewhere. The repeated /a/bus is
    // expected once.
    const Case cases[] = {
        {"one socket path", "unix:path=/run/dbus/system_bus_socket", {{"/run/dbus/system_bus_socket"}, false, {}}},
        {"two addresses, both watched", "unix:path=/a/bus;unix:path=/b/bus", {{"/a/bus", "/b/bus"}, false, {}}},
        {"other keys beside the path", "unix:guid=0123,path=/a/bus", {{"/a/bus"}, false, {}}},
        {"an escaped path", "unix:path=/a%20b/bus%3b", {{"/a b/bus;"}, false, {}}},
        {"the runtime folder's bus", "unix:runtime=yes", {{"/run/user/1000/bus"}, false, {}}},
        {"an abstract socket", "unix:abstract=/tmp/dbus-x", {{}, true, {}}},
        {"tcp before a socket path", "tcp:host=192.0.2.1,port=1;unix:path=/a/bus", {{"/a/bus"}, true, {}}},
        {"a command to run", "unixexec:path=/usr/bin/ssh", {{}, true, {}}},
        {"a relative path is no place to watch", "unix:path=bus", {{}, true, {}}},
        {"a malformed escape is skipped", "unix:path=/a%zz", {{}, true, {}}},
        {"an empty entry between two", "unix:path=/a/bus;;unix:path=/a/bus", {{"/a/bus"}, false, {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::busServerPlaces(c.addresses, "/run/user/1000"), c.expected) << c.behaviour;
}

TEST(ServerPlaces, ASoundServerListNamesEverySocketPathAndNetworkAddress) {
    struct Case {
        const char* behaviour;
        const char* list;
        ServerPlaces expected;
    };
    // Servers are split on spaces and tabs, and a braced prefix is dropped. tcp forms become host
    // and port, with 4713 when the port is absent or 0. A host name or any unreadable entry only
    // sets elsewhere, and an empty list gives nothing.
    const Case cases[] = {
        {"a socket path", "unix:/run/user/1000/pulse/native", {{"/run/user/1000/pulse/native"}, false, {}}},
        {"a bare absolute path", "/tmp/pulse/native", {{"/tmp/pulse/native"}, false, {}}},
        {"two servers, both watched", "unix:/a/native  \t/b/native", {{"/a/native", "/b/native"}, false, {}}},
        {"a machine's own socket", "{0123abcd}unix:/a/native", {{"/a/native"}, false, {}}},
        {"TCP", "tcp:127.0.0.1:4713", {{}, false, {{"127.0.0.1", 4713}}}},
        {"IPv6 in brackets on a port of its own", "tcp6:[::1]:4714", {{}, false, {{"::1", 4714}}}},
        {"an address alone takes the usual port", "192.0.2.1 tcp4:[192.0.2.2]", {{}, false, {{"192.0.2.1", 4713}, {"192.0.2.2", 4713}}}},
        {"a port of 0 is the usual one", "tcp:192.0.2.1:0", {{}, false, {{"192.0.2.1", 4713}}}},
        {"a host name, then a socket", "audio.example unix:/a/native", {{"/a/native"}, true, {}}},
        {"a port that is no number", "tcp:192.0.2.1:x", {{}, true, {}}},
        {"a port too large", "tcp:192.0.2.1:65536", {{}, true, {}}},
        {"an unclosed bracket", "tcp6:[::1", {{}, true, {}}},
        {"a Unix socket is never a network address", "unix:192.0.2.1", {{}, true, {}}},
        {"nothing at all", "", {{}, false, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::pulseServerListPlaces(c.list), c.expected) << c.behaviour;
}

// The callback stands in for reading an included file: it records the path and lets reading go on
// for any file but stop.conf.
TEST(ServerPlaces, AClientConfigurationIsReadAsTheSoundServerLibraryReadsIt) {
    struct Case {
        const char* behaviour;
        std::string text;
        std::string settings;  // what the library applies, in its order
        bool whole;            // false: the library stops at a line it refuses
        std::vector<std::string> includes;
    };
    // 4100 bytes is more than one piece. The first piece holds 4095 bytes of the line, 15 of them
    // "default-sink = ", so the kept value is 4080 bytes and the rest is refused.
    const std::string longValue(4100, 'x');
    // A refused line ends the reading where it stands: the settings before it stay, and no later
    // line or include is taken.
    const Case cases[] = {
        {"comments cut, sections of no meaning, every line kept in its order",
         "# a comment\n  default-server = unix:/first/native\n[Section]\n"
         "\tdefault-server=tcp:192.0.2.1 ; the comment is cut\ncookie-file = /a/cookie\r\n"
         "auto-connect-localhost = Yes\nauto-connect-display = nope\nshm-size-bytes = 0x10000\n"
         ".include other.conf  \n.include /etc/pulse/b.conf\n\n",
         "default-server=unix:/first/native\ndefault-server=tcp:192.0.2.1\ncookie-file=/a/cookie\n"
         "auto-connect-localhost=Yes\nauto-connect-display=nope\nshm-size-bytes=0x10000\n",
         true, {"other.conf", "/etc/pulse/b.conf"}},
        {"a key no client knows (a server module's argument)", "default-sink = a\nauth-cookie = /c\n.include x.conf\n",
         "default-sink=a\n", false, {}},
        {"a line with no equals sign", "no equals sign here\ndefault-sink = a\n", "", false, {}},
        {"a word that is no Boolean", "autospawn = maybe\n", "", false, {}},
        {"a size that is no number", "shm-size-bytes = 64k\n", "", false, {}},
        {"a size past 32 bits", "shm-size-bytes = 4294967296\n", "", false, {}},
        {"the server's Properties section", "[Properties]\ndefault-sink = a\n", "", false, {}},
        {"a section left open", "[Section ]  \ndefault-sink = a\n", "", false, {}},
        {"a line of a carriage return alone", "\r\ndefault-sink = a\n", "", false, {}},
        {"an included file the library stops in", ".include stop.conf\ndefault-sink = a\n", "", false, {"stop.conf"}},
        {"a long line read in pieces, the second refused", "default-sink = " + longValue + "\n",
         "default-sink=" + longValue.substr(0, 4095 - 15) + "\n", false, {}},
        {"an empty value, the library's own default", "default-server =\n", "default-server=\n", true, {}},
    };
    for (const Case& c : cases) {
        platform::PulseClientConf conf;
        std::vector<std::string> includes;
        const bool whole = platform::readPulseClientConf(c.text, conf, [&](const std::string& path) {
            includes.push_back(path);
            return path != "stop.conf";
        });
        EXPECT_EQ(conf.settings, c.settings) << c.behaviour;
        EXPECT_EQ(whole, c.whole) << c.behaviour;
        EXPECT_EQ(includes, c.includes) << c.behaviour;
    }

    // The typed fields: "yup" and "on" are expected to read true and "0" false, and the later of
    // two lines wins.
    platform::PulseClientConf conf;
    platform::readPulseClientConf("default-server = tcp:192.0.2.1\ncookie-file = c\nauto-connect-localhost = yup\n"
                                  "auto-connect-display = on\nauto-connect-display = 0\n",
                                  conf, [](const std::string&) { return true; });
    EXPECT_EQ(conf.defaultServer, "tcp:192.0.2.1");
    EXPECT_EQ(conf.cookieFile, "c");
    EXPECT_TRUE(conf.autoConnectLocalhost);
    EXPECT_FALSE(conf.autoConnectDisplay) << "the later line wins";
    // The same conf is read again: an empty default-server clears the earlier value to nullopt,
    // not to an empty string.
    platform::readPulseClientConf("default-server =\n", conf, [](const std::string&) { return true; });
    EXPECT_EQ(conf.defaultServer, std::nullopt) << "an empty value names no server";
}

// The order is PULSE_SERVER first, then the configuration PULSE_CLIENTCONFIG names, then
// PULSE_RUNTIME_PATH or XDG_RUNTIME_DIR's pulse folder, each of the last two with the system-wide
// socket after it.
TEST(ServerPlaces, TheSoundServerIsLookedForWhereTheEnvironmentAndTheConfigurationPutIt) {
    TempHome home;
    const std::string conf = home.path() + "/client.conf";
    // client.conf reaches its default server only through extra.conf; the ".d" folder beside it
    // turns on auto-connect-localhost.
    TempHome::write(conf, ".include extra.conf\n");
    TempHome::write(home.path() + "/extra.conf", "default-server = /included/native\n");
    std::filesystem::create_directories(conf + ".d");
    TempHome::write(conf + ".d/50-late.conf", "auto-connect-localhost = yes\n");

    struct Case {
        const char* behaviour;
        std::map<std::string, std::optional<std::string>> environment;
        ServerPlaces expected;
    };
    // An empty optional, which makes Environment::set unset the variable.
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"PULSE_SERVER names the servers",
         {{"PULSE_SERVER", "unix:/env/native tcp:192.0.2.1"}, {"PULSE_CLIENTCONFIG", conf}},
         {{"/env/native"}, false, {{"192.0.2.1", 4713}}}},
        {"else the configuration's default server, through its include",
         {{"PULSE_SERVER", unset}, {"PULSE_CLIENTCONFIG", conf}},
         {{"/included/native"}, false, {}}},
        {"else the runtime path, then the system-wide socket",
         {{"PULSE_SERVER", unset}, {"PULSE_CLIENTCONFIG", home.path() + "/none.conf"},
          {"PULSE_RUNTIME_PATH", "/pulse-runtime"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {{"/pulse-runtime/native", "/var/run/pulse/native"}, false, {}}},
        {"else the user's runtime folder",
         {{"PULSE_SERVER", unset}, {"PULSE_CLIENTCONFIG", home.path() + "/none.conf"},
          {"PULSE_RUNTIME_PATH", unset}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {{"/run/user/1000/pulse/native", "/var/run/pulse/native"}, false, {}}},
    };
    // Each case's Environment restores its variables at the end of the iteration, before the next
    // case sets its own.
    for (const Case& c : cases) {
        Environment environment;
        for (const auto& [name, value] : c.environment) environment.set(name, value);
        EXPECT_EQ(platform::pulseServerPlaces(), c.expected) << c.behaviour;
    }

    // With the configuration's default server gone, its ".d" folder still asks for TCP.
    TempHome::write(home.path() + "/extra.conf", "");
    Environment environment;
    environment.set("PULSE_SERVER", unset);
    environment.set("PULSE_CLIENTCONFIG", conf);
    environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
    environment.set("PULSE_RUNTIME_PATH", unset);
    EXPECT_EQ(platform::pulseServerPlaces(),
              (ServerPlaces{{"/run/user/1000/pulse/native", "/var/run/pulse/native"}, false,
                            {{"::1", 4713}, {"127.0.0.1", 4713}}}));
}

// The guard's decisions: a configuration read to its end is left to the library as it is; any
// other is handed over as a copy of its settings in memory, which is itself read to its end.
TEST(ServerPlaces, AClientConfigurationNotReadToItsEndReachesTheLibraryAsACopyOfEverySetting) {
    TempHome home;
    const std::string folder = home.path();
    auto file = [&](const std::string& name, const std::string& text) { TempHome::write(folder + "/" + name, text); };
    // NAME0.conf includes NAME1.conf, ..., each after a setting of its own; the last, then,
    // includes itself or not.
    auto chain = [&](const std::string& name, int files, bool selfInclude) {
        std::string settings;
        for (int i = 0; i < files; ++i) {
            // The last file's next name is its own, so with selfInclude it includes itself; with
            // 10 files, deep9.conf names deep9.conf.
            const std::string next = name + std::to_string(i + 1 < files ? i + 1 : i) + ".conf";
            file(name + std::to_string(i) + ".conf", "default-sink = " + name + std::to_string(i) + "\n" +
                                                          (i + 1 < files || selfInclude ? ".include " + next + "\n" : ""));
            settings += "default-sink=" + name + std::to_string(i) + "\n";
        }
        return settings;
    };
    // The settings of NAME0.conf to NAME<files-1>.conf.
    auto settingsOf = [](const std::string& name, int files) {
        std::string settings;
        for (int i = 0; i < files; ++i) settings += "default-sink=" + name + std::to_string(i) + "\n";
        return settings;
    };
    // Three self-includes, one spelled ./self.conf; only the file's own setting is expected, so
    // each of them is skipped and the file is not read to its end.
    file("self.conf", ".include self.conf\n.include ./self.conf\ndefault-server = /self/native\n.include self.conf\n");
    // The expected settings hold pong's setting twice and then ping's, so both includes of pong
    // are read while pong's include back to ping is not.
    file("ping.conf", ".include pong.conf\n.include pong.conf\ndefault-server = /ping/native\n");
    file("pong.conf", ".include ping.conf\ndefault-server = /pong/native\n");
    // link.conf points at linked.conf, so linked.conf's includes of link.conf and of linked.conf
    // both reach the file itself.
    std::filesystem::create_symlink("linked.conf", folder + "/link.conf");
    file("linked.conf", ".include link.conf\n.include linked.conf\ndefault-server = /linked/native\n");
    // leaf.conf is included twice, once as ./leaf.conf, but not by itself, so both copies are read
    // and the file counts as read to its end.
    file("diamond.conf", ".include leaf.conf\ndefault-server = /diamond/native\n.include ./leaf.conf\n");
    file("leaf.conf", "default-server = /leaf/native\n");
    // chain is expected whole; deep and long have 10 files, and only their first 9 settings are
    // expected.
    chain("chain", 9, false);
    chain("deep", 10, true);  // the top and nine files below it, the last including itself
    chain("long", 10, false);
    // The top file includes 70 others in turn; the last includes itself.
    std::string wide;
    // Only wide0 through wide63 are expected, so reading stops once 64 files have been read.
    for (int i = 1; i <= 70; ++i) {
        wide += ".include wide" + std::to_string(i) + ".conf\n";
        file("wide" + std::to_string(i) + ".conf",
             "default-sink = wide" + std::to_string(i) + "\n" + (i == 70 ? ".include wide70.conf\n" : ""));
    }
    file("wide0.conf", "default-sink = wide0\n" + wide);
    // Every kind of setting, the cookie file among them, in a file that includes itself; a line
    // the library refuses ends that file and the one that includes it, not the ".d" folder's.
    file("every.conf", "cookie-file = /every/cookie\n.include every-more.conf\ndefault-sink = never\n");
    // The auth-cookie line is refused, which ends every-more.conf and every.conf, so neither
    // "default-sink = never" is kept; the ".d" folder is still read.
    file("every-more.conf",
         "default-server = unix:/every/native\n.include every-more.conf\nautospawn = no\nenable-memfd = yes\n"
         "shm-size-bytes = 65536\nextra-arguments = --log-level=4\nauth-cookie = /server/cookie\ndefault-sink = never\n");
    std::filesystem::create_directories(folder + "/every.conf.d");
    // 20-b.conf includes itself through ../; 10-a.conf's setting is expected before 20-b's.
    file("every.conf.d/20-b.conf", "default-source = b\n.include ../every.conf.d/20-b.conf\n");
    file("every.conf.d/10-a.conf", "default-sink = a\n");

    std::string wideSettings = "default-sink=wide0\n";
    for (int i = 1; i <= 63; ++i) wideSettings += "default-sink=wide" + std::to_string(i) + "\n";
    struct Case {
        const char* behaviour;
        const char* file;
        std::string settings;
        bool readToItsEnd;
    };
    const Case cases[] = {
        {"a file that includes itself, many times and by other names", "self.conf", "default-server=/self/native\n", false},
        {"two files that include each other", "ping.conf",
         "default-server=/pong/native\ndefault-server=/pong/native\ndefault-server=/ping/native\n", false},
        {"a file that includes itself through a link", "link.conf", "default-server=/linked/native\n", false},
        {"a file included twice, not by itself, read twice", "diamond.conf",
         "default-server=/leaf/native\ndefault-server=/diamond/native\ndefault-server=/leaf/native\n", true},
        {"a chain of nine files, ending within the bounds", "chain0.conf", settingsOf("chain", 9), true},
        {"a chain past the depth bound, ending in a file that includes itself", "deep0.conf", settingsOf("deep", 9),
         false},
        {"a chain past the depth bound that ends by itself", "long0.conf", settingsOf("long", 9), false},
        {"70 files, the last including itself: past the bound on files", "wide0.conf", wideSettings, false},
        {"every setting, and the refused line's end", "every.conf",
         "cookie-file=/every/cookie\ndefault-server=unix:/every/native\nautospawn=no\nenable-memfd=yes\n"
         "shm-size-bytes=65536\nextra-arguments=--log-level=4\ndefault-sink=a\ndefault-source=b\n",
         false},
    };
    for (const Case& c : cases) {
        Environment environment;
        const std::string path = folder + "/" + c.file;
        environment.set("PULSE_CLIENTCONFIG", path);
        // Reads the file PULSE_CLIENTCONFIG names, with its includes and its ".d" folder.
        const platform::PulseClientConf conf = platform::pulseClientConf();
        EXPECT_EQ(conf.settings, c.settings) << c.behaviour;
        EXPECT_EQ(conf.readToItsEnd, c.readToItsEnd) << c.behaviour;

        platform::guardPulseClientConf();
        const std::string given = std::getenv("PULSE_CLIENTCONFIG");
        if (c.readToItsEnd) {
            EXPECT_EQ(given, path) << c.behaviour << ": handed to the library as it is";
            continue;
        }
        // 14 is the length of "/proc/self/fd/", so the rest is the descriptor number, whose
        // F_GETFD flags must be exactly FD_CLOEXEC.
        ASSERT_EQ(given.rfind("/proc/self/fd/", 0), 0u) << c.behaviour << ": " << given;
        EXPECT_EQ(fcntl(std::stoi(given.substr(14)), F_GETFD), FD_CLOEXEC) << c.behaviour << ": no child inherits it";
        EXPECT_EQ(platform::readWholeFile(given), c.settings) << c.behaviour;
        // The copy holds only settings lines, with no includes, so reading it through the same
        // variable gives the same settings, read to its end.
        const platform::PulseClientConf copy = platform::pulseClientConf();
        EXPECT_EQ(copy.settings, c.settings) << c.behaviour << ": the copy reads as the files did";
        EXPECT_TRUE(copy.readToItsEnd) << c.behaviour;
    }
}

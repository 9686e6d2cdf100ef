#include "platform/server_places.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/temp_home.h"

using platform::NetworkAddress;
using platform::ServerPlaces;

namespace platform {
// Failures name the places rather than their bytes.
void PrintTo(const ServerPlaces& places, std::ostream* out) {
    *out << "{paths:";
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
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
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

TEST(ServerPlaces, AClientConfigurationIsReadAsTheSoundServerLibraryReadsIt) {
    platform::PulseClientConf conf;
    std::vector<std::string> includes;
    platform::readPulseClientConf(
        "# a comment\n"
        "default-server = unix:/first/native\n"
        "  default-server=tcp:192.0.2.1 ; the later line wins, the comment is cut\n"
        "[Section]\n"
        "auto-connect-localhost = Yes\n"
        "auto-connect-display = maybe\n"
        ".include other.conf\n"
        "no equals sign here\n",
        conf, [&](const std::string& path) { includes.push_back(path); });
    EXPECT_EQ(conf.defaultServer, "tcp:192.0.2.1");
    EXPECT_TRUE(conf.autoConnectLocalhost);
    EXPECT_FALSE(conf.autoConnectDisplay) << "a word that is not a Boolean changes nothing";
    EXPECT_EQ(includes, std::vector<std::string>{"other.conf"});
}

TEST(ServerPlaces, TheSoundServerIsLookedForWhereTheEnvironmentAndTheConfigurationPutIt) {
    TempHome home;
    const std::string conf = home.path() + "/client.conf";
    TempHome::write(conf, ".include extra.conf\n");
    TempHome::write(home.path() + "/extra.conf", "default-server = /included/native\n");
    std::filesystem::create_directories(conf + ".d");
    TempHome::write(conf + ".d/50-late.conf", "auto-connect-localhost = yes\n");

    struct Case {
        const char* behaviour;
        std::map<std::string, std::optional<std::string>> environment;
        ServerPlaces expected;
    };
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

TEST(ServerPlaces, IncludedConfigurationFilesAreReadOnceEachNestOnlySoDeepAndACycleIsKnown) {
    TempHome home;
    const std::string folder = home.path();
    // NAME0.conf includes NAME1.conf, ..., and the last of `files` names the server.
    auto chain = [&](const std::string& name, int files) {
        for (int i = 0; i < files; ++i)
            TempHome::write(folder + "/" + name + std::to_string(i) + ".conf",
                            i + 1 < files ? ".include " + name + std::to_string(i + 1) + ".conf\n"
                                          : "default-server = /deepest/native\n");
    };
    TempHome::write(folder + "/self.conf", ".include self.conf\n.include self.conf\n.include ./self.conf\n"
                                           ".include self.conf\n.include self.conf\n.include self.conf\n"
                                           "default-server = /self/native\n");
    TempHome::write(folder + "/ping.conf", ".include pong.conf\n.include pong.conf\ndefault-server = /ping/native\n");
    TempHome::write(folder + "/pong.conf", ".include ping.conf\ndefault-server = /pong/native\n");
    std::filesystem::create_symlink("linked.conf", folder + "/link.conf");
    TempHome::write(folder + "/linked.conf", ".include link.conf\n.include linked.conf\ndefault-server = /linked/native\n");
    TempHome::write(folder + "/diamond.conf", ".include leaf.conf\n.include ./leaf.conf\n");
    TempHome::write(folder + "/leaf.conf", "default-server = /leaf/native\n");
    chain("chain", 9);
    chain("deep", 10);

    struct Case {
        const char* behaviour;
        const char* file;
        std::vector<std::string> expected;
        bool includesItself;
    };
    const std::vector<std::string> nothingNamed{"/run/user/1000/pulse/native", "/var/run/pulse/native"};
    const Case cases[] = {
        {"a file that includes itself, many times and by other names", "self.conf", {"/self/native"}, true},
        {"two files that include each other", "ping.conf", {"/ping/native"}, true},
        {"a file that includes itself through a link", "link.conf", {"/linked/native"}, true},
        {"a file included twice, but not by itself", "diamond.conf", {"/leaf/native"}, false},
        {"a chain of nine files is read to its end", "chain0.conf", {"/deepest/native"}, false},
        {"a chain deeper than that stops before its end", "deep0.conf", nothingNamed, false},
    };
    for (const Case& c : cases) {
        Environment environment;
        environment.set("PULSE_SERVER", std::nullopt);
        environment.set("PULSE_CLIENTCONFIG", folder + "/" + c.file);
        environment.set("PULSE_RUNTIME_PATH", std::nullopt);
        environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(platform::pulseServerPlaces().socketPaths, c.expected) << c.behaviour;
        EXPECT_EQ(platform::pulseClientConf().includesItself, c.includesItself) << c.behaviour;
    }
}

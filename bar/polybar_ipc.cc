#include "bar/polybar_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "eventloop/process_end.h"
#include "platform/standard_output.h"

namespace bar {

namespace {

constexpr char kMagic[] = "polyipc";  // its 7 letters open every message
constexpr uint8_t kVersion = 0;
constexpr uint8_t kActionType = 2;

// A blocking connection to the stream socket at `path`, or none.
eventloop::OwnedFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    eventloop::OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    int result;
    do result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0) return {};
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool isSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7F; }

}  // namespace

std::optional<PolybarModuleName> polybarModuleNamed(std::string_view pid, std::string_view module) {
    if (pid.empty() || pid.front() < '1' || pid.front() > '9') return std::nullopt;
    pid_t number = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    if (error != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
    if (module.empty() || module.find('.') != std::string_view::npos) return std::nullopt;
    for (char c : module)
        if (isSpaceOrControl(static_cast<unsigned char>(c))) return std::nullopt;
    return PolybarModuleName{number, std::string(module)};
}

std::string polybarSocketPath(pid_t pid, const char* runtimeDirectory, uid_t uid) {
    const std::string folder = runtimeDirectory ? std::string(runtimeDirectory) + "/polybar"
                                                : "/tmp/polybar-" + std::to_string(uid);
    return folder + "/ipc." + std::to_string(pid) + ".sock";
}

std::string polybarActionMessage(std::string_view action) {
    const uint32_t size = static_cast<uint32_t>(action.size());
    std::string message(kMagic, sizeof kMagic - 1);
    message += static_cast<char>(kVersion);
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message += static_cast<char>(kActionType);
    message += action;
    return message;
}

std::string polybarSendAction(std::string_view module, std::string_view text) {
    std::string action = "#";
    action += module;
    action += ".send.";
    action += text;
    return action;
}

// The module's text is the hook's last line: why it cannot run is said there.
eventloop::OwnedFd leaveTheHook(const std::string& socketPath, pid_t pid) {
    eventloop::OwnedFd connection = connectTo(socketPath);
    using eventloop::ToldOn;
    if (!connection) eventloop::endCannotRun("no IPC socket for polybar " + std::to_string(pid), ToldOn::standardOutput);
    const pid_t child = fork();
    if (child < 0) eventloop::endCannotRun("cannot start", ToldOn::standardOutput);
    // The hook's part is done; _Exit, as the child goes on with everything the parent holds.
    if (child > 0) std::_Exit(EXIT_SUCCESS);
    setsid();  // cannot fail: the child of a fork leads no process group
    platform::leaveStandardDescriptors();
    return connection;
}

PolybarModule::PolybarModule(eventloop::EventLoop& loop, eventloop::OwnedFd barConnection, std::string socketPath,
                             std::string module, std::function<void()> barGone)
    : loop_(loop),
      barConnection_(std::move(barConnection)),
      socketPath_(std::move(socketPath)),
      module_(std::move(module)),
      barGone_(std::move(barGone)) {
    // polybar never writes on this connection: it becomes readable only at its end.
    barWatch_ = loop_.watchFd(barConnection_.get(), eventloop::Readiness::readable, [this](eventloop::Readiness) {
        barWatch_.reset();
        barGone_();
    });
}

PolybarModule::~PolybarModule() = default;

void PolybarModule::show(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    waiting_ = std::string(line);
    if (!sending_) sendNext();
}

void PolybarModule::sendNext() {
    if (!waiting_) return;
    // A bar that has just reloaded listens at the same path: the connection held since the
    // start tells whether this is still the bar the block was started for.
    pollfd held{barConnection_.get(), POLLIN, 0};
    if (poll(&held, 1, 0) != 0) return barGone_();
    eventloop::OwnedFd fd = connectTo(socketPath_);
    if (!fd) return barGone_();
    const bool sent = sendAll(fd.get(), polybarActionMessage(polybarSendAction(module_, *waiting_)));
    waiting_.reset();
    if (!sent) return barGone_();
    sending_ = std::move(fd);
    answerWatch_ = loop_.watchFd(sending_.get(), eventloop::Readiness::readable, [this](eventloop::Readiness) { onAnswer(); });
}

// polybar answers once it has queued the action, and then closes the connection: the next
// message, sent after that end, is queued after this one.
void PolybarModule::onAnswer() {
    char answer[256];
    ssize_t got;
    do got = read(sending_.get(), answer, sizeof answer);
    while (got < 0 && errno == EINTR);
    if (got > 0) return;  // the end comes next
    endSending();
    sendNext();
}

void PolybarModule::endSending() {
    answerWatch_.reset();
    sending_.reset();
}

}  // namespace bar

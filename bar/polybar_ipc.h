// A block that sets the text of a polybar `custom/ipc` module through polybar's IPC socket, for
// `probe-bar polybar BLOCK PID MODULE`. polybar 3.6 polls a `custom/script` module with
// `tail = true` some 40 times a second; a `custom/ipc` module costs it nothing between changes.
//
// The module starts the block from its first hook (`hook-0 = probe-bar polybar BLOCK %pid%
// MODULE`, `initial = 1`; polybar puts its own process id for %pid%). polybar runs a hook in a
// process group of its own, reads the hook's output until its end and then sends SIGTERM to that
// group, and on quitting waits for the hook to end: so the block leaves the hook (leaveTheHook)
// and runs on in a session of its own, one process. It stays with its bar through a connection
// to the bar's socket that it holds open and never writes on: polybar closes it when it ends,
// however it ends, and when it reloads (by exec, its descriptors being close-on-exec).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "eventloop/eventloop.h"
#include "eventloop/owned_fd.h"

namespace bar {

// The module a block drives: the process id of its polybar and the module's name.
struct PolybarModuleName {
    pid_t pid;
    std::string module;
    bool operator==(const PolybarModuleName&) const = default;
};

// PID and MODULE as the command line gives them: a process id in decimal digits alone (above 0,
// within pid_t), and a module name that is not empty and has no '.' (polybar ends a module's name
// at the first '.' of an action), no white space and no control character. Nothing otherwise.
std::optional<PolybarModuleName> polybarModuleNamed(std::string_view pid, std::string_view module);

// Where polybar `pid` listens, as polybar 3.6 places it: $XDG_RUNTIME_DIR/polybar/ipc.PID.sock,
// or /tmp/polybar-UID/ipc.PID.sock when XDG_RUNTIME_DIR is not set (`runtimeDirectory` null).
std::string polybarSocketPath(pid_t pid, const char* runtimeDirectory, uid_t uid);

// One message of polybar's IPC, as polybar-msg writes it: "polyipc", the format's version (0),
// the payload's size (4 bytes, in the machine's order), the type (2, an action), the payload.
std::string polybarActionMessage(std::string_view action);

// The action that sets the module's text: "#MODULE.send.TEXT". `text` is taken as it is: it has
// been escaped for polybar (escapedFor), so that no format tag or action comes from it.
std::string polybarSendAction(std::string_view module, std::string_view text);

// Run by the hook, before anything else of the block's is made: connects to the socket of polybar
// `pid` at `socketPath` (polybarSocketPath), then leaves the hook: the process forks, the parent
// ends (status 0) and the child goes on in a new session, with /dev/null as its standard input,
// output and error. Returns the connection, for the child's PolybarModule to hold. Its own session comes first:
// the hook's output is let go only then, and polybar, which sends SIGTERM to the hook's process
// group once that output ends, no longer finds the block in it. When no polybar of that PID
// listens (a PID written by hand, say; a bar without `enable-ipc = true` starts no custom/ipc
// module) or no process can be made, it writes one line saying so to standard output, which
// polybar shows in the module, and ends with status 1.
eventloop::OwnedFd leaveTheHook(const std::string& socketPath, pid_t pid);

// Sets the module's text, one message at a time, in the order of the texts: each on a
// connection of its own (polybar answers a message and closes the connection), the next sent
// once polybar has answered, and of the texts given meanwhile only the last. Holds the
// connection from leaveTheHook, and calls `barGone` when the bar has gone: that connection
// closed, or the socket refusing a message. Belongs to the loop's thread.
class PolybarModule {
public:
    PolybarModule(eventloop::EventLoop& loop, eventloop::OwnedFd barConnection, std::string socketPath,
                  std::string module, std::function<void()> barGone);
    ~PolybarModule();
    PolybarModule(const PolybarModule&) = delete;
    PolybarModule& operator=(const PolybarModule&) = delete;

    // `line`: what BlockOutput writes for polybar, the text and "\n".
    void show(std::string_view line);

private:
    void sendNext();
    void onAnswer();
    void endSending();

    // Each watch is declared after the connection it watches, so that it ends first.
    eventloop::EventLoop& loop_;
    const eventloop::OwnedFd barConnection_;  // held open, never written on
    const std::string socketPath_;
    const std::string module_;
    const std::function<void()> barGone_;
    std::unique_ptr<eventloop::FdWatch> barWatch_;
    std::optional<std::string> waiting_;  // the last text not yet sent
    eventloop::OwnedFd sending_;          // the connection of the message polybar has not answered
    std::unique_ptr<eventloop::FdWatch> answerWatch_;
};

}  // namespace bar

/*
 * Wraps sd-bus for signal subscriptions, method calls and following a name's owner. Each callback
 * is boxed on the heap as a std::function and registered as slot userdata, with runHandler as the
 * trampoline. handOver makes each slot floating, so the connection keeps it, and the slot's
 * destroy callback frees the box. Every method call built here has auto-start off, so the bus
 * never activates a service for it.
 */
#include "platform/bus_client.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

namespace platform {

namespace {

using Handler = std::function<void(sd_bus_message*)>;

// `handler` is the boxed std::function given as userdata. Returning 0 marks the message as not
// consumed, so other matching handlers still see it.
int runHandler(sd_bus_message* message, void* handler, sd_bus_error*) {
    (*static_cast<Handler*>(handler))(message);
    return 0;
}

void deleteHandler(void* handler) { delete static_cast<Handler*>(handler); }

// Hands a slot just made (`made` is what making it returned) to its connection, and `handler`
// to the slot: the handler goes with the slot, which goes when the connection does, or once a
// call's answer has been handled.
bool handOver(int made, sd_bus_slot* slot, std::unique_ptr<Handler> handler) {
    // Nothing was registered, so `handler` still owns the box and frees it on return.
    if (made < 0) return false;
    sd_bus_slot_set_destroy_callback(slot, &deleteHandler);
    // The release comes only after the destroy callback is set, so from here the slot alone frees
    // the box.
    handler.release();
    // A floating slot is held by its bus, so dropping our reference leaves it registered until the
    // connection goes or, for an async call, its answer has been handled.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return true;
}

// An error the bus library fills in, freed with its holder.
struct LibraryError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    LibraryError() = default;
    LibraryError(const LibraryError&) = delete;
    LibraryError& operator=(const LibraryError&) = delete;
    ~LibraryError() { sd_bus_error_free(&error); }
};

}  // namespace

// Empty fields are left out of the rule; for example, {.member = "Changed"} gives
// type='signal',member='Changed'.
std::string signalRule(const SignalMatch& match) {
    std::string rule = "type='signal'";
    auto add = [&rule](std::string_view key, std::string_view value) {
        if (!value.empty()) rule.append(",").append(key).append("='").append(value).append("'");
    };
    add("sender", match.sender);
    add("path", match.path);
    add("path_namespace", match.pathNamespace);
    add("interface", match.interface);
    add("member", match.member);
    add("arg0", match.arg0);
    return rule;
}

std::string ownerChangeRule(std::string_view name) {
    return signalRule({.sender = kBusDriverName,
                       .path = kBusDriverPath,
                       .interface = kBusDriverName,
                       .member = kNameOwnerChanged,
                       .arg0 = name});
}

bool subscribe(sd_bus* bus, const std::string& rule, std::function<void(sd_bus_message* signal)> onSignal) {
    auto handler = std::make_unique<Handler>(std::move(onSignal));
    sd_bus_slot* slot = nullptr;
    const int made = sd_bus_add_match(bus, &slot, rule.c_str(), &runHandler, handler.get());
    return handOver(made, slot, std::move(handler));
}

std::optional<std::string> nameOwner(sd_bus* bus, const std::string& name) {
    // Asks the bus driver itself through GetNameOwner.
    BusMessage call = newMethodCall(bus, {kBusDriverName, kBusDriverPath, kBusDriverName, "GetNameOwner"});
    if (!call || sd_bus_message_append(call.get(), "s", name.c_str()) < 0) return std::nullopt;
    const BusAnswer answer = callAndWait(bus, call);
    const char* owner = nullptr;
    if (answer.reply && sd_bus_message_read(answer.reply.get(), "s", &owner) >= 0 && owner) return owner;
    // The driver's NameHasNoOwner error is a real answer meaning nobody owns the name, so it
    // becomes "" rather than nothing.
    if (answer.errorName == SD_BUS_ERROR_NAME_HAS_NO_OWNER) return "";
    return std::nullopt;
}

std::optional<std::string> followNameOwner(sd_bus* bus, const std::string& name,
                                           std::function<void(const std::string& newOwner)> onChange) {
    // `name` is captured by value because signals arrive long after this returns. The parsed
    // message is checked again, which also confirms that the bus driver sent it.
    auto onSignal = [name, onChange = std::move(onChange)](sd_bus_message* signal) {
        const std::optional<NameOwnerChange> change = nameOwnerChangeFrom(signal);
        if (change && change->name == name) onChange(change->newOwner);
    };
    // Subscribe first, then ask: a change that happens after the answer still arrives as a signal.
    if (!subscribe(bus, ownerChangeRule(name), std::move(onSignal))) return std::nullopt;
    return nameOwner(bus, name);
}

BusMessage newMethodCall(sd_bus* bus, const BusMethod& method) {
    sd_bus_message* made = nullptr;
    // The string_views are copied into std::strings to get the terminating NUL that c_str needs.
    if (sd_bus_message_new_method_call(bus, &made, std::string(method.destination).c_str(),
                                       std::string(method.path).c_str(), std::string(method.interface).c_str(),
                                       std::string(method.member).c_str()) < 0)
        return {};
    BusMessage call(made);
    // With auto-start off, calling a name nobody owns fails instead of asking the bus to start a
    // service.
    if (sd_bus_message_set_auto_start(call.get(), 0) < 0) return {};
    return call;
}

BusAnswer callAndWait(sd_bus* bus, const BusMessage& call) {
    BusAnswer answer;
    LibraryError error;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 makes sd_bus_call use the connection's default method-call timeout, which
    // BusConnection sets.
    if (sd_bus_call(bus, call.get(), 0, &error.error, &reply) >= 0)
        answer.reply = BusMessage(reply);
    else if (error.error.name)
        answer.errorName = error.error.name;
    return answer;
}

bool callAsync(sd_bus* bus, const BusMessage& call, std::function<void(sd_bus_message* answer)> onAnswer) {
    auto handler = std::make_unique<Handler>(std::move(onAnswer));
    sd_bus_slot* slot = nullptr;
    // sd_bus_call_async takes microseconds, so kBusAnswerWait's 2 s becomes 2000000.
    const auto wait = static_cast<uint64_t>(std::chrono::microseconds(kBusAnswerWait).count());
    const int made = sd_bus_call_async(bus, &slot, call.get(), &runHandler, handler.get(), wait);
    return handOver(made, slot, std::move(handler));
}

}  // namespace platform

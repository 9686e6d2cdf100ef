// Sets a sink's volume `count` times as fast as the server takes it, over one connection, and
// prints the last volume set (as a per cent of normal). Usage: volume_burst SINK COUNT
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* sink = argv[1];
    const int count = std::atoi(argv[2]);
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "volume_burst");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
        pa_mainloop_iterate(loop, 1, nullptr);
    }
    pa_operation* last = nullptr;
    int percent = 0;
    for (int i = 0; i < count; ++i) {
        percent = 10 + i % 80;
        pa_cvolume volume;
        pa_cvolume_set(&volume, 2, static_cast<pa_volume_t>(PA_VOLUME_NORM * percent / 100));
        if (last) pa_operation_unref(last);
        last = pa_context_set_sink_volume_by_name(context, sink, &volume, nullptr, nullptr);
    }
    while (last && pa_operation_get_state(last) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, nullptr);
    std::printf("%d\n", percent);
    return 0;
}

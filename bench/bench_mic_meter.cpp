// The level bar redraws ten times a second while a test runs, on the UI
// thread: one draw, and one level message read, must stay far below that
// budget (well under a millisecond each on any machine).
#include "mic_meter.hh"

#include <benchmark/benchmark.h>

#include <memory>

using namespace murmel;

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;
using StructurePtr = std::unique_ptr<GstStructure, FreeWith<gst_structure_free>>;

void draw_a_loud_bar(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    SurfacePtr surface{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, 20)};
    CairoPtr cr{cairo_create(surface.get())};
    const MeterLevels levels{0.85, 0.9};
    for (auto _ : state) {
        draw_meter(cr.get(), width, 20, levels, GdkRGBA{0.2f, 0.2f, 0.2f, 1});
        cairo_surface_flush(surface.get());
    }
}
BENCHMARK(draw_a_loud_bar)->Arg(600)->Arg(2400);

void read_a_stereo_level_message(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    StructurePtr structure{gst_structure_from_string(
        "level, rms=(double)< -20.0, -12.5 >, peak=(double)< -6.0, -3.0 >", nullptr)};
    // The level element posts GValueArrays; GStreamer arrays are read the same way.
    for (auto _ : state)
        benchmark::DoNotOptimize(read_level_message(structure.get()));
}
BENCHMARK(read_a_stereo_level_message);

}  // namespace

BENCHMARK_MAIN();

// The chart's points: each configuration's points as filled circles at half
// strength. Circles of one colour stacked one by one leave, at each pixel,
// the colour at strength 1 − Π(1 − ½ coverage). That product is kept per
// configuration between draws as a sum of logarithms in fixed point, which
// adds and takes away exactly: after one more dictation a draw stamps only
// the points that came or went, and paints the same pixels as a draw from
// scratch.
#pragma once

#include "chart_geometry.hh"
#include "glib_glue.hh"
#include "stats/stats.hh"

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace murmel {

class PointLayers {
public:
    // Kept between draws only from this many points on: fewer draw from
    // scratch in a few milliseconds, and keep no memory.
    static constexpr std::size_t KEPT_FROM_POINTS = 20'000;
    // Of such a chart, only configurations with this many points keep a
    // layer: it takes nine bytes a device pixel (8 MB at scale 2) however
    // few its points, and a few points are drawn afresh in no time.
    static constexpr std::size_t KEPT_LAYER_FROM_POINTS = 2'000;

    // Told before the chart's data changes from `before` to `after`: which
    // points came and went in each configuration kept.
    void data_changing(const ChartData& before, const ChartData& after);

    // Paints the points of `data` on a width × height area, cut for `scale`
    // device pixels per pixel, each configuration in its series' colour
    // (grey without a series).
    void paint(cairo_t* cr, const ChartLayout& layout, const ChartData& data, int width, int height, int scale);

    // How many points the last paint stamped (or took away).
    std::size_t last_stamped() const { return last_stamped_; }

    // The memory the layers kept for the next draw take.
    std::size_t kept_bytes() const;

private:
    struct Changes {
        std::vector<ChartPoint> gone;
        std::vector<ChartPoint> came;
    };
    struct Layer {
        std::vector<std::int64_t> sums;   // per device pixel, in fixed point
        std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>> mask;   // the sums as opacity
    };
    struct Frame {
        int mask_width = 0;
        int mask_height = 0;
        int scale = 0;
        ChartLayout layout;

        bool same_as(const Frame& other) const;
    };

    std::map<std::string, Layer> layers_;
    std::map<std::string, Changes> pending_;
    Frame frame_;
    std::size_t last_stamped_ = 0;
};

}  // namespace murmel

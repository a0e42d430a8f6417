#include "chart_points.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace murmel {

namespace {

constexpr double POINT_RADIUS = 2;
constexpr Colour SINGLE_POINT_GREY{0.5, 0.5, 0.5};

// −ln of what a layer lets through, in units of 2⁻²⁴: a point adds at most
// 11.6 million, so a pixel's int64 sum holds some 790 billion points.
constexpr double LOG_UNIT = 1.0 / (1 << 24);

// How much of each pixel around a point its circle covers, for the point's
// centre at 1/8-pixel steps inside its pixel, as −ln of what the layer lets
// through there. The stamps reach as far as the radius does, so a point
// keeps its round shape at any scale. Pixel (0, 0) of a stamp lies `reach`
// pixels left of and above the centre's pixel.
class PointStamps {
public:
    static constexpr int STEPS = 8;

    explicit PointStamps(double radius)
        : reach_{static_cast<int>(std::ceil(radius)) + 1},
          size_{2 * reach_ + 1},
          stamps_(static_cast<std::size_t>(STEPS * STEPS * size_ * size_))
    {
        for (int step_y = 0; step_y < STEPS; ++step_y) {
            for (int step_x = 0; step_x < STEPS; ++step_x) {
                const double centre_x = reach_ + (step_x + 0.5) / STEPS;
                const double centre_y = reach_ + (step_y + 0.5) / STEPS;
                std::int64_t* stamp = &stamps_[static_cast<std::size_t>((step_y * STEPS + step_x) * size_ * size_)];
                for (int y = 0; y < size_; ++y) {
                    for (int x = 0; x < size_; ++x) {
                        const double distance = std::hypot(x + 0.5 - centre_x, y + 0.5 - centre_y);
                        const double coverage = std::clamp(radius + 0.5 - distance, 0.0, 1.0);
                        // A layer at half strength lets 1 − ½ coverage through.
                        stamp[y * size_ + x] = std::llround(-std::log(1 - 0.5 * coverage) / LOG_UNIT);
                    }
                }
            }
        }
    }

    int reach() const { return reach_; }

    // Adds (sign 1) or takes away (sign −1) the point centred at (x, y) to
    // the sums of a width × height image, and widens `touched` to the
    // pixels it reaches. A point too far out to place is not drawn.
    void stamp(std::vector<std::int64_t>& sums, int width, int height, double x, double y, int sign,
               cairo_rectangle_int_t& touched) const
    {
        if (!(std::abs(x) < 1e6 && std::abs(y) < 1e6))
            return;
        const double pixel_x = std::floor(x);
        const double pixel_y = std::floor(y);
        const int step_x = std::min(STEPS - 1, static_cast<int>((x - pixel_x) * STEPS));
        const int step_y = std::min(STEPS - 1, static_cast<int>((y - pixel_y) * STEPS));
        const std::int64_t* stamp = &stamps_[static_cast<std::size_t>((step_y * STEPS + step_x) * size_ * size_)];
        const int left = static_cast<int>(pixel_x) - reach_;
        const int top = static_cast<int>(pixel_y) - reach_;
        const int first_row = std::max(0, -top);
        const int end_row = std::min(size_, height - top);
        const int first_column = std::max(0, -left);
        const int end_column = std::min(size_, width - left);
        if (first_row >= end_row || first_column >= end_column)
            return;
        for (int row = first_row; row < end_row; ++row) {
            std::int64_t* line = &sums[static_cast<std::size_t>(top + row) * width + left];
            const std::int64_t* stamp_line = &stamp[row * size_];
            for (int column = first_column; column < end_column; ++column)
                line[column] += sign * stamp_line[column];
        }
        widen(touched, {left + first_column, top + first_row, end_column - first_column, end_row - first_row});
    }

    static void widen(cairo_rectangle_int_t& touched, const cairo_rectangle_int_t& more)
    {
        if (touched.width == 0) {
            touched = more;
            return;
        }
        const int right = std::max(touched.x + touched.width, more.x + more.width);
        const int bottom = std::max(touched.y + touched.height, more.y + more.height);
        touched.x = std::min(touched.x, more.x);
        touched.y = std::min(touched.y, more.y);
        touched.width = right - touched.x;
        touched.height = bottom - touched.y;
    }

private:
    int reach_;
    int size_;
    std::vector<std::int64_t> stamps_;
};

// The opacity byte for each sum, (1 − e^(−sum)) · 255 rounded, found among
// the sums at which each byte begins.
class OpacityScale {
public:
    OpacityScale()
    {
        for (int level = 1; level <= 255; ++level)
            thresholds_[level - 1] = static_cast<std::int64_t>(
                std::ceil(-std::log(1 - (level - 0.5) / 255.0) / LOG_UNIT));
    }

    unsigned char opacity(std::int64_t sum) const
    {
        if (sum <= 0)
            return 0;
        return static_cast<unsigned char>(std::upper_bound(thresholds_.begin(), thresholds_.end(), sum)
                                          - thresholds_.begin());
    }

private:
    std::array<std::int64_t, 255> thresholds_{};
};

const OpacityScale& opacity_scale()
{
    static const OpacityScale scale;
    return scale;
}

const Colour& colour_of(const ChartData& data, const std::string& label)
{
    for (const SpeedSeries& series : data.series)
        if (series.label == label)
            return series.colour;
    return SINGLE_POINT_GREY;
}

// What changed from `before` to `after`, two lists of one configuration's
// points below the outlier cap, in log order. Points only come at the end,
// or come and go where the cap moved: a point left out lies above all that
// remain, a point let in above all that were. Nothing when the lists are
// not so related, or changed too much to be worth following.
std::optional<std::pair<std::vector<ChartPoint>, std::vector<ChartPoint>>>
changes_between(const ChartPoints& before, const ChartPoints& after)
{
    auto longest = [](const ChartPoints& points) {
        double most = -INFINITY;
        for (const ChartPoint& point : points)
            most = std::max(most, point.audio_s);
        return most;
    };
    const double longest_before = longest(before);
    const double longest_after = longest(after);
    const std::size_t most_changes = after.size() / 8 + 16;
    std::vector<ChartPoint> gone;
    std::vector<ChartPoint> came;
    std::size_t old_index = 0;
    std::size_t new_index = 0;
    while (old_index < before.size() || new_index < after.size()) {
        if (gone.size() + came.size() > most_changes)
            return std::nullopt;
        if (old_index < before.size() && new_index < after.size() && before[old_index] == after[new_index]) {
            ++old_index;
            ++new_index;
        } else if (old_index < before.size() && before[old_index].audio_s > longest_after) {
            gone.push_back(before[old_index++]);
        } else if (new_index < after.size() && (old_index == before.size() || after[new_index].audio_s > longest_before)) {
            came.push_back(after[new_index++]);
        } else {
            return std::nullopt;
        }
    }
    return std::pair{std::move(gone), std::move(came)};
}

}  // namespace

bool PointLayers::Frame::same_as(const Frame& other) const
{
    return mask_width == other.mask_width && mask_height == other.mask_height && scale == other.scale
        && layout.left == other.layout.left && layout.top == other.layout.top && layout.width == other.layout.width
        && layout.height == other.layout.height && layout.xmax == other.layout.xmax
        && layout.ymax == other.layout.ymax;
}

std::size_t PointLayers::kept_bytes() const
{
    std::size_t bytes = 0;
    for (const auto& [label, layer] : layers_) {
        bytes += layer.sums.capacity() * sizeof(std::int64_t);
        bytes += static_cast<std::size_t>(cairo_image_surface_get_stride(layer.mask.get()))
                 * static_cast<std::size_t>(cairo_image_surface_get_height(layer.mask.get()));
    }
    return bytes;
}

void PointLayers::data_changing(const ChartData& before, const ChartData& after)
{
    for (auto kept = layers_.begin(); kept != layers_.end();) {
        const std::string& label = kept->first;
        auto was = before.points.find(label);
        auto will_be = after.points.find(label);
        std::optional<std::pair<std::vector<ChartPoint>, std::vector<ChartPoint>>> changes;
        if (was != before.points.end() && will_be != after.points.end())
            changes = changes_between(was->second, will_be->second);
        if (!changes) {
            // Drawn afresh, if at all.
            pending_.erase(label);
            kept = layers_.erase(kept);
            continue;
        }
        Changes& pending = pending_[label];
        pending.gone.insert(pending.gone.end(), changes->first.begin(), changes->first.end());
        pending.came.insert(pending.came.end(), changes->second.begin(), changes->second.end());
        ++kept;
    }
}

void PointLayers::paint(cairo_t* cr, const ChartLayout& layout, const ChartData& data, int width, int height,
                        int scale)
{
    last_stamped_ = 0;
    const Frame frame{width * scale, height * scale, scale, layout};
    if (frame.mask_width <= 0 || frame.mask_height <= 0)
        return;
    if (!frame.same_as(frame_)) {
        layers_.clear();
        pending_.clear();
        frame_ = frame;
    }
    std::size_t total = 0;
    for (const auto& [label, points] : data.points)
        total += points.size();

    const PointStamps stamps{POINT_RADIUS * scale};
    const std::size_t pixels = static_cast<std::size_t>(frame.mask_width) * frame.mask_height;
    auto place = [&](const ChartPoint& point, std::vector<std::int64_t>& sums, int sign, cairo_rectangle_int_t& touched) {
        stamps.stamp(sums, frame.mask_width, frame.mask_height, layout.x(point.audio_s) * scale,
                     layout.y(point.proc_s) * scale, sign, touched);
        ++last_stamped_;
    };
    // Configurations not kept are drawn in turn on one set of sums, cleared
    // where the points touched it.
    const bool large_chart = total >= KEPT_FROM_POINTS;
    Layer passing;
    std::map<std::string, Layer> painted;
    for (const auto& [label, points] : data.points) {
        const bool keep = large_chart && points.size() >= KEPT_LAYER_FROM_POINTS;
        Layer layer;
        cairo_rectangle_int_t touched{0, 0, 0, 0};
        // A layer kept from before is only ever used as a kept one: passed
        // on, the next configuration would be stamped on top of its sums.
        auto kept = keep ? layers_.find(label) : layers_.end();
        if (kept != layers_.end()) {
            layer = std::move(kept->second);
            if (auto changes = pending_.find(label); changes != pending_.end()) {
                for (const ChartPoint& point : changes->second.gone)
                    place(point, layer.sums, -1, touched);
                for (const ChartPoint& point : changes->second.came)
                    place(point, layer.sums, 1, touched);
            }
        } else {
            layer = keep ? Layer{} : std::move(passing);
            if (layer.sums.empty())
                layer.sums.assign(pixels, 0);
            if (!layer.mask) {
                layer.mask.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, frame.mask_width, frame.mask_height));
                if (cairo_surface_status(layer.mask.get()) != CAIRO_STATUS_SUCCESS) {
                    // Out of memory: nothing is kept, the next draw starts afresh.
                    layers_.clear();
                    pending_.clear();
                    frame_ = {};
                    return;
                }
                cairo_surface_set_device_scale(layer.mask.get(), scale, scale);
            }
            for (const ChartPoint& point : points)
                place(point, layer.sums, 1, touched);
        }

        // Only what the points touched is turned into opacity again.
        if (touched.width > 0) {
            cairo_surface_flush(layer.mask.get());
            unsigned char* opacity = cairo_image_surface_get_data(layer.mask.get());
            const int stride = cairo_image_surface_get_stride(layer.mask.get());
            const OpacityScale& scale_of = opacity_scale();
            for (int y = touched.y; y < touched.y + touched.height; ++y) {
                const std::int64_t* row = &layer.sums[static_cast<std::size_t>(y) * frame.mask_width];
                for (int x = touched.x; x < touched.x + touched.width; ++x)
                    opacity[y * stride + x] = scale_of.opacity(row[x]);
            }
            cairo_surface_mark_dirty(layer.mask.get());
        }

        const Colour& colour = colour_of(data, label);
        cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, 1.0);
        cairo_mask_surface(cr, layer.mask.get(), 0, 0);
        if (keep) {
            painted.emplace(label, std::move(layer));
            continue;
        }
        // Cleared for the next configuration. A mask drawn from is copied
        // by cairo before it changes.
        cairo_surface_flush(layer.mask.get());
        unsigned char* opacity = cairo_image_surface_get_data(layer.mask.get());
        const int stride = cairo_image_surface_get_stride(layer.mask.get());
        for (int y = touched.y; y < touched.y + touched.height; ++y) {
            std::fill_n(&layer.sums[static_cast<std::size_t>(y) * frame.mask_width + touched.x], touched.width, 0);
            std::fill_n(&opacity[y * stride + touched.x], touched.width, 0);
        }
        cairo_surface_mark_dirty(layer.mask.get());
        passing = std::move(layer);
    }
    pending_.clear();
    // Configurations no longer shown, or no longer large, go; small charts
    // keep nothing.
    layers_ = std::move(painted);
}

}  // namespace murmel

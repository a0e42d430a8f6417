/*
 * The microphone test behind the Overview card: a toggle starts a GStreamer capture, a 100 ms
 * timeout drains its bus, and each "level" message is reduced to the loudest channel's rms and
 * peak, turned into bar fractions and folded into the shared MeterLevels. The drawing area's draw
 * function reads those levels on every redraw through its own heap-held shared_ptr. stop_meter and
 * the destructor remove the poll before setting the pipeline to NULL. stop_meter also releases the
 * toggle under suppress_toggle, so the toggle's handler does not run a second stop.
 */
#include "mic_meter.hh"
#include "translation.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace murmel {

namespace {

using GstMessagePtr = std::unique_ptr<GstMessage, FreeWith<gst_message_unref>>;
using GstBusPtr = std::unique_ptr<GstBus, FreeWith<gst_object_unref>>;
using CairoPatternPtr = std::unique_ptr<cairo_pattern_t, FreeWith<cairo_pattern_destroy>>;

// Matches the level element's interval of 100000000 ns, so each poll usually finds about one new
// message.
constexpr std::chrono::milliseconds POLL_INTERVAL{100};
constexpr double CORNER_RADIUS = 4;
// Below this the marker would sit on the track's left edge: hide it.
constexpr double VISIBLE_PEAK_HOLD = 0.01;

// A non-double entry is skipped; -inf loses to the running maximum, so a silent channel leaves
// `loudest` at the floor.
void fold_channel(double& loudest, const GValue* entry)
{
    if (!G_VALUE_HOLDS_DOUBLE(entry))
        return;
    const double decibels = g_value_get_double(entry);
    // Silence arrives as -inf, and an empty buffer now and then as NaN.
    if (!std::isnan(decibels))
        loudest = std::max(loudest, decibels);
}

// Four quarter arcs from the top-right corner round to the top-left; callers keep `radius` at most
// half the width and half the height.
void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius)
{
    constexpr double quarter = std::numbers::pi / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -quarter, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, quarter);
    cairo_arc(cr, x + radius, y + height - radius, radius, quarter, 2 * quarter);
    cairo_arc(cr, x + radius, y + radius, radius, 2 * quarter, 3 * quarter);
    cairo_close_path(cr);
}

void set_foreground(cairo_t* cr, const GdkRGBA& foreground, double alpha)
{
    cairo_set_source_rgba(cr, foreground.red, foreground.green, foreground.blue, alpha);
}

// `data` is the shared_ptr handed to gtk_drawing_area_set_draw_func; the colour is the widget's
// own foreground, so the bar follows the theme.
void draw_meter_area(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer data) noexcept
{
    const auto& levels = *static_cast<std::shared_ptr<MeterLevels>*>(data);
    GdkRGBA foreground;
    gtk_widget_get_color(GTK_WIDGET(area), &foreground);
    draw_meter(cr, width, height, *levels, foreground);
}

// The draw function's destroy notify: it drops that shared_ptr when GTK lets go of the draw
// function.
void forget_levels(gpointer data) noexcept
{
    delete static_cast<std::shared_ptr<MeterLevels>*>(data);
}

// Takes the pipeline by value, so the last reference goes at return, after the switch to NULL that
// GStreamer needs before an element is freed.
void release_pipeline(RefPtr<GstElement> pipeline)
{
    if (pipeline)
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

}  // namespace

// NaN is caught first because it would slip through min and max unreliably. For example, -30 dB
// gives (−30 + 60) / 60 = 0.5, -inf clamps to 0, and anything above 0 dB clamps to 1.
double bar_fraction(double decibels)
{
    if (std::isnan(decibels))
        return 0;
    return std::min(1.0, std::max(0.0, (decibels - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

double loudest_channel_db(const GValue* channels)
{
    // Starting at the floor is what makes an empty array, or all-silent channels, read as -60 dB.
    double loudest = METER_FLOOR_DB;
    if (channels == nullptr)
        return loudest;
    // The level element reports GValueArrays, which GLib has deprecated
    // without GStreamer moving away from them.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(channels, g_value_array_get_type())) {
        // The boxed pointer may be null, which counts as no entries.
        if (const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(channels)))
            for (guint index = 0; index < array->n_values; ++index)
                fold_channel(loudest, &array->values[index]);
        return loudest;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (GST_VALUE_HOLDS_ARRAY(channels)) {
        for (guint index = 0; index < gst_value_array_get_size(channels); ++index)
            fold_channel(loudest, gst_value_array_get_value(channels, index));
    } else if (GST_VALUE_HOLDS_LIST(channels)) {
        for (guint index = 0; index < gst_value_list_get_size(channels); ++index)
            fold_channel(loudest, gst_value_list_get_value(channels, index));
    }
    return loudest;
}

std::optional<LevelReading> read_level_message(const GstStructure* structure)
{
    if (structure == nullptr || !gst_structure_has_name(structure, "level"))
        return std::nullopt;
    // Accepts exactly the three forms that loudest_channel_db can read.
    auto is_channel_array = [](const GValue* value) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return value != nullptr
            && (G_VALUE_HOLDS(value, g_value_array_get_type()) || GST_VALUE_HOLDS_ARRAY(value) || GST_VALUE_HOLDS_LIST(value));
        G_GNUC_END_IGNORE_DEPRECATIONS
    };
    const GValue* rms = gst_structure_get_value(structure, "rms");
    const GValue* peak = gst_structure_get_value(structure, "peak");
    if (!is_channel_array(rms) || !is_channel_array(peak))
        return std::nullopt;
    // For example, rms -30 dB and peak -6 dB give the reading {0.5, 0.9}.
    return LevelReading{bar_fraction(loudest_channel_db(rms)), bar_fraction(loudest_channel_db(peak))};
}

MeterLevels apply_reading(const MeterLevels& levels, const LevelReading& reading)
{
    MeterLevels next;
    next.level = reading.rms;
    // Only a strictly louder peak lifts the hold; an equal one lets it fall. For example, a hold
    // of 0.5 and a reading peak of 0.3 give 0.48, and with quieter readings it reaches 0 after 25
    // messages.
    next.peak_hold = reading.peak > levels.peak_hold ? reading.peak : std::max(levels.peak_hold - PEAK_HOLD_FALL, 0.0);
    return next;
}

void draw_meter(cairo_t* cr, int width, int height, const MeterLevels& levels, const GdkRGBA& foreground)
{
    const double w = width;
    const double h = height;

    // The track
    rounded_rectangle(cr, 0, 0, w, h, std::min({CORNER_RADIUS, h / 2, w / 2}));
    // The faint track underneath, at 8% of the foreground colour.
    set_foreground(cr, foreground, 0.08);
    cairo_fill(cr);

    // The level: green while quiet, yellow and red only near full scale. A
    // sliver of a pixel or less is not drawn at all.
    if (levels.level * w > 1) {
        const double fill_width = std::min(levels.level * w, w);
        CairoPatternPtr gradient{cairo_pattern_create_linear(0, 0, w, 0)};
        cairo_pattern_add_color_stop_rgb(gradient.get(), 0.0, 0.2, 0.78, 0.2);
        cairo_pattern_add_color_stop_rgb(gradient.get(), 0.7, 0.88, 0.78, 0.0);
        cairo_pattern_add_color_stop_rgb(gradient.get(), 1.0, 0.88, 0.18, 0.08);
        // The radius is also limited by half the fill width, so a narrow fill still gets valid
        // arcs.
        rounded_rectangle(cr, 0, 0, fill_width, h, std::min({CORNER_RADIUS, h / 2, fill_width / 2}));
        cairo_set_source(cr, gradient.get());
        cairo_fill(cr);
    }

    // The peak-hold marker
    if (levels.peak_hold > VISIBLE_PEAK_HOLD) {
        // Capping at w − 1 keeps a full-scale marker inside the right edge.
        const double x = std::min(levels.peak_hold * w, w - 1);
        set_foreground(cr, foreground, 0.85);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, x, 1);
        cairo_line_to(cr, x, h - 1);
        cairo_stroke(cr);
    }

    // The outline, on the half pixel inside the edge
    rounded_rectangle(cr, 0.25, 0.25, w - 0.5, h - 0.5,
                      std::min({CORNER_RADIUS, h / 2, (w - 0.5) / 2, (h - 0.5) / 2}));
    // A 0.5-wide stroke centred on a path inset by 0.25 lies entirely within the area.
    set_foreground(cr, foreground, 0.18);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
}

MicMeter::~MicMeter()
{
    // The poll's callback holds a raw reference to this meter, so it goes before anything else.
    poll.remove();
    release_pipeline(std::move(pipeline));
}

MicCard build_mic_card()
{
    // Shared, so the toggle's handler can hold it weakly.
    auto meter = std::make_shared<MicMeter>();

    GtkWidget* toggle = gtk_toggle_button_new_with_label(_("Test microphone"));
    gtk_widget_set_margin_top(toggle, 12);
    gtk_widget_set_margin_bottom(toggle, 12);
    gtk_widget_set_margin_start(toggle, 16);
    gtk_widget_set_margin_end(toggle, 16);
    gtk_widget_set_halign(toggle, GTK_ALIGN_START);

    // The role can only be given at construction.
    GtkWidget* area = GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_METER, nullptr));
    // Starts at 0 within 0–100, the scale announce_level uses.
    gtk_accessible_update_property(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Microphone level"),

                                   GTK_ACCESSIBLE_PROPERTY_VALUE_MIN, 0.0, GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 100.0,
                                   GTK_ACCESSIBLE_PROPERTY_VALUE_NOW, 0.0, -1);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), 20);
    gtk_widget_set_hexpand(area, TRUE);
    gtk_widget_set_vexpand(area, FALSE);
    gtk_widget_set_margin_bottom(area, 12);
    gtk_widget_set_margin_start(area, 16);
    gtk_widget_set_margin_end(area, 16);
    // Stays hidden until a capture actually starts.
    gtk_widget_set_visible(area, FALSE);
    // The draw function gets its own copy of the levels pointer, so drawing does not depend on how
    // long the MicMeter lives.
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), &draw_meter_area,
                                   new std::shared_ptr<MeterLevels>(meter->levels), &forget_levels);

    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(card, "card");
    gtk_box_append(GTK_BOX(card), toggle);
    gtk_box_append(GTK_BOX(card), area);

    meter->toggle = make_ref(GTK_TOGGLE_BUTTON(toggle));
    meter->meter_area = make_ref(GTK_DRAWING_AREA(area));
    // Weak: the meter holds the button, whose handler must not hold it back.
    connect_signal<GtkToggleButton*>(toggle, "toggled", [weak_meter = std::weak_ptr<MicMeter>{meter}](GtkToggleButton* button) {
        auto alive = weak_meter.lock();
        // Set by stop_meter while it releases the button itself.
        if (!alive || alive->suppress_toggle)
            return;
        if (gtk_toggle_button_get_active(button))
            start_meter(*alive);
        else
            stop_meter(*alive);
    });
    // The card is floating until sunk here.
    return {make_ref_sink(card), meter};
}

namespace {

// What a screen reader announces: the level in percent of the bar.
void announce_level(MicMeter& meter)
{
    // For example, a level of 0.473 is announced as 47.
    const double percent = std::round(std::clamp(meter.levels->level, 0.0, 1.0) * 100);
    gtk_accessible_update_property(GTK_ACCESSIBLE(meter.meter_area.get()), GTK_ACCESSIBLE_PROPERTY_VALUE_NOW, percent, -1);
}

}  // namespace

void start_meter(MicMeter& meter)
{
    // A running test is left as it is.
    if (meter.pipeline)
        return;
    GError* raw_error = nullptr;
    bool initialised = gst_init_check(nullptr, nullptr, &raw_error);
    ErrorPtr init_error{raw_error};
    // If GStreamer cannot start, the meter is left untouched.
    if (!initialised)
        return;

    raw_error = nullptr;
    GstElement* parsed = gst_parse_launch(MIC_PIPELINE_DESCRIPTION, &raw_error);
    ErrorPtr parse_error{raw_error};
    // A missing element still yields a (partial) pipeline with an error.
    RefPtr<GstElement> pipeline = make_ref_sink(parsed);
    // A partial pipeline left with a parse error is dropped here; it never played.
    if (!pipeline || parse_error || !GST_IS_PIPELINE(pipeline.get()))
        return;
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        release_pipeline(std::move(pipeline));
        return;
    }

    // The levels are reset so that a hold from an earlier test does not show.
    meter.pipeline = std::move(pipeline);
    *meter.levels = MeterLevels{};
    gtk_widget_set_visible(GTK_WIDGET(meter.meter_area.get()), TRUE);
    // The source belongs to the meter and dies with it.
    meter.poll = TimeoutSource{POLL_INTERVAL, [&meter] {
        poll_meter(meter);
        return true;
    }};
}

void stop_meter(MicMeter& meter)
{
    meter.poll.remove();
    // The poll is already removed, so no poll can reach a half-released pipeline.
    release_pipeline(std::move(meter.pipeline));
    *meter.levels = MeterLevels{};
    // Null checks cover a meter whose widgets were never set.
    if (meter.meter_area) {
        announce_level(meter);
        gtk_widget_set_visible(GTK_WIDGET(meter.meter_area.get()), FALSE);
        gtk_widget_queue_draw(GTK_WIDGET(meter.meter_area.get()));
    }
    // When the user's own click led here, the button is already inactive and this is skipped.
    if (meter.toggle && gtk_toggle_button_get_active(meter.toggle.get())) {
        meter.suppress_toggle = true;
        gtk_toggle_button_set_active(meter.toggle.get(), FALSE);
        meter.suppress_toggle = false;
    }
}

void poll_meter(MicMeter& meter)
{
    if (!meter.pipeline)
        return;
    GstBusPtr bus{gst_element_get_bus(meter.pipeline.get())};
    // Pops without blocking until the bus is empty; messages other than element messages are
    // dropped.
    while (GstMessagePtr message{gst_bus_pop(bus.get())}) {
        if (GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ELEMENT)
            continue;
        if (std::optional<LevelReading> reading = read_level_message(gst_message_get_structure(message.get())))
            *meter.levels = apply_reading(*meter.levels, *reading);
    }
    // Runs even when no message came, so the accessible value always matches the bar.
    announce_level(meter);
    gtk_widget_queue_draw(GTK_WIDGET(meter.meter_area.get()));
}

}  // namespace murmel

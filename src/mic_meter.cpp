#include "mic_meter.hh"

namespace murmel {

// The capture is not built yet: the card shows the toggle, which does
// nothing, and the bar stays hidden.
MicCard build_mic_card()
{
    auto meter = std::make_shared<MicMeter>();
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(card, "card");
    GtkWidget* toggle = gtk_toggle_button_new_with_label("Test microphone");
    gtk_widget_set_margin_top(toggle, 12);
    gtk_widget_set_margin_bottom(toggle, 12);
    gtk_widget_set_margin_start(toggle, 16);
    gtk_widget_set_margin_end(toggle, 16);
    gtk_widget_set_halign(toggle, GTK_ALIGN_START);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_visible(area, FALSE);
    gtk_box_append(GTK_BOX(card), toggle);
    gtk_box_append(GTK_BOX(card), area);
    meter->toggle = make_ref(GTK_TOGGLE_BUTTON(toggle));
    meter->meter_area = make_ref(GTK_DRAWING_AREA(area));
    return {make_ref_sink(card), meter};
}

void start_meter(MicMeter& /*meter*/) {}

void stop_meter(MicMeter& /*meter*/) {}

}  // namespace murmel

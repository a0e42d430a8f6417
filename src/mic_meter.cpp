#include "mic_meter.hh"

namespace murmel {

void stop_meter(OverviewPage& /*page*/) {}

}  // namespace murmel

// The microphone test on the Overview page: a live level bar fed by a local
// capture of the default audio source.
#pragma once

#include "pages/overview_page.hh"

namespace murmel {

// Ends a running microphone test and releases the toggle. The test itself
// is not built yet, so there is nothing to stop.
void stop_meter(OverviewPage& page);

}  // namespace murmel

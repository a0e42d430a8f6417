#include "dbus_worker.hh"

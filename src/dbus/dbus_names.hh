// Where the dictation service and systemd's user manager live on the bus.
#pragma once

namespace murmel {

inline constexpr char SERVICE_BUS_NAME[] = "org.murmel.Service1";
inline constexpr char SERVICE_OBJECT_PATH[] = "/org/murmel/Service1";
inline constexpr char SERVICE_INTERFACE[] = "org.murmel.Service1";
inline constexpr char SERVICE_UNIT[] = "murmeld.service";

inline constexpr char SYSTEMD_BUS_NAME[] = "org.freedesktop.systemd1";
inline constexpr char SYSTEMD_OBJECT_PATH[] = "/org/freedesktop/systemd1";
inline constexpr char SYSTEMD_MANAGER_INTERFACE[] = "org.freedesktop.systemd1.Manager";

}  // namespace murmel

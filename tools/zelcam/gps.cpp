// zelcam gps: the camera's GPS receiver and the last exposure's time stamp.
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "report.h"

namespace zelcmd {

namespace {

std::string stamp_text(const TimeStamp &t) {
  char buf[64];
  // Rounds to whole microseconds, the precision printed below; %09.6f then pads to two digits
  // before the point, so 5.25 becomes 05.250000.
  const double sec = std::floor(t.second * 1e6 + 0.5) / 1e6;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%09.6f", t.year, t.month, t.day, t.hour,
                t.minute, sec);
  return buf;
}

}  // namespace

int cmd_gps(const Context &ctx, const Args &a) {
  std::string why;
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  GpsData g;
  const bool ok = gps_data(*cam, &g, &why);
  // Taken right after gps_data, before the time stamp request below can put its own result in the
  // camera's last error.
  const zelcam_error code = cam->last_error_code();
  // A missing fix or corrupted GPS data still gives a report, with ok false and why as its status;
  // any other error ends the command here.
  if (!ok && code != ZELCAM_ERROR_GPS_NO_FIX && code != ZELCAM_ERROR_GPS_CORRUPTED)
    return fail({kCameraFailed, cam->where() + ": no GPS receiver (" + why + ")"});
  TimeStamp last;
  // A failure here is no error: the report just has no last exposure start.
  const bool stamped = image_time_stamp(*cam, &last);
  const bool fixed_position = ok && g.fix;
  // Without a complete fix the coordinates are left empty, so numbers from a partial reading never
  // pass for a position.
  auto where = [&](double v) { return fixed_position ? std::optional<double>(v) : std::nullopt; };
  auto stamp = [](bool has, const TimeStamp &t) {
    return has ? std::optional<std::string>(stamp_text(t)) : std::nullopt;
  };
  Report r(cam->where());
  // UTC depends on ok and a year above 0, not on the fix, so the time can appear while the
  // position is "-".
  r.add(Item::integer("camera", "", cam->id()))
      .add(Item::boolean("fix", "fix", fixed_position)
               .shows(ok ? (g.fix ? "yes" : "no (position incomplete)") : why))
      .add(Item::integer("satellites", "satellites", g.satellites))
      .add(Item::real("latitude", "", where(g.latitude)))
      .add(Item::real("longitude", "", where(g.longitude)))
      .add(Item::real("altitude_m", "", where(g.altitude)))
      .add(Item::note("position", fixed_position
                                      ? fixed(g.latitude, 6) + ", " + fixed(g.longitude, 6) + ", " +
                                            fixed(g.altitude, 1) + " m"
                                      : "-"))
      .add(Item::text("utc", "UTC now", stamp(ok && g.now.year > 0, g.now)))
      .add(Item::text("last_exposure_start", "last exposure start", stamp(stamped, last)))
      .add(Item::text("status", "", ok ? "ok" : why));
  r.print(a.has("--json"));
  return kOk;
}

}  // namespace zelcmd

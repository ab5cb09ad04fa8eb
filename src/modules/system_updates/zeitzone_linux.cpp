#include <map>
#include <mutex>

#include <date/tz.h>

#include "modules/system_updates/zeitzone.h"

namespace tlx::modules::system_updates {

namespace {

class DateZone : public Zeitzone {
 public:
  explicit DateZone(const date::time_zone* z) : z_(z) {}
  std::chrono::local_seconds lokal(std::chrono::sys_seconds t) const override {
    return std::chrono::local_seconds(z_->to_local(t).time_since_epoch());
  }
  std::chrono::sys_seconds frueheste(std::chrono::local_seconds l) const override {
    return z_->to_sys(date::local_seconds(l.time_since_epoch()), date::choose::earliest);
  }

 private:
  const date::time_zone* z_;
};

}  // namespace

core::Result<const Zeitzone*> zoneFinden(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DateZone>, std::less<>> zonen;
  std::lock_guard lk(mu);
  if (auto it = zonen.find(name); it != zonen.end()) return it->second.get();
  try {
    auto& z = zonen[name];
    z = std::make_unique<DateZone>(date::locate_zone(name));
    return z.get();
  } catch (const std::exception& e) {
    zonen.erase(name);
    return core::fail(e.what());
  }
}

}  // namespace tlx::modules::system_updates

/*
 * Keeps unsent messages in a bounded queue behind one mutex, which flush releases during each send
 * so that add need not wait for it.
 */
#include "modules/monitoring/outbox.h"

#include "logger/logger.h"

namespace tlx::modules::monitoring {

void Outbox::add(std::string type, core::ojson data, core::SysTime queued_at) {
  std::lock_guard lk(mu_);
  msgs_.push_back({std::move(type), std::move(data), queued_at});
  // With a limit of 250, the 251st message pushes out the oldest; with 0, the new one goes at
  // once.
  while (msgs_.size() > limit_) {
    msgs_.pop_front();
    ++dropped_;
  }
}

bool Outbox::flush(const SendFunc& send) {
  for (;;) {
    pendingMessage m;
    {
      std::lock_guard lk(mu_);
      if (msgs_.empty()) return true;
      // Copied, not moved, so a failed send leaves the queued entry intact for a later flush.
      m = msgs_.front();
    }
    // mu_ must be free here: len() below locks it, and std::mutex is not recursive.
    if (auto st = send(m.Type, m.Data); !st) {
      logger::debug("monitoring: Nachsenden fehlgeschlagen \xE2\x80\x94 Puffer bleibt bestehen",
                    {{"typ", m.Type}, {"wartend", static_cast<int64_t>(len())}, {"fehler", st.error()}});
      return false;
    }
    std::lock_guard lk(mu_);
    if (!msgs_.empty()) msgs_.pop_front();
  }
}

size_t Outbox::len() const {
  std::lock_guard lk(mu_);
  return msgs_.size();
}

uint64_t Outbox::droppedCount() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace tlx::modules::monitoring

#include "app/startup/app_exit.h"

#include "app/paste/paste_worker.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"

namespace talvex {

void tidy_up_at_exit(Shared& shared, std::chrono::milliseconds dictation_wait) {
  // The last saves of dictations and of their new recognitions, and the errors they counted, come
  // before what is written below.
  if (!shared.dictation_gate.close(dictation_wait)) log_line(kLogExitDictationUnderWay);
  write_kept_history_entries_at_exit(shared.recordings_dir);
  shared.error_counts.flush();
  request_clipboard_handoff();
  // The process ends without destructors: the tray goes now, and its icon folder with it.
  shared.tray.set(nullptr);
}

}  // namespace talvex

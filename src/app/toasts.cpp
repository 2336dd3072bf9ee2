// The notifications' state as others reach it, and their log.
#include "app/toasts.h"

#include "app/app.h"
#include "base/log_file.h"

namespace envelark::app {

void send_to_toasts(App& app, ToastMessage message) {
  std::shared_ptr<Toasts> toasts = app.states().find<Toasts>();
  if (toasts && toasts->channel) toasts->channel(message);
}

void append_toast_log(const std::filesystem::path& data_dir, std::string_view line) {
  append_to_log_file(data_dir / "toasts.log", std::string(line) + "\n");
}

}  // namespace envelark::app

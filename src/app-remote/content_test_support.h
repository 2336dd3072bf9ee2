// Pictures made for the content tests, and an application state on a scratch store.
#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

#include "app/app_state.h"
#include "mail-store/ingest.h"
#include "mail-store/test_support.h"

namespace envelark::app::testing {

// A PNG (or JPEG) of one colour, width × height.
inline std::string picture(int width, int height, const char* type = "png") {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, type, nullptr, nullptr);
  std::string out(buffer, length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

inline store::Bytes bytes_of(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return store::Bytes(begin, begin + text.size());
}

inline std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A migrated store with one account (id 1) and its inbox, moved into an AppState.
class ContentTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "me@example.com");
    inbox_ = add_folder(1, "INBOX", store::Role::Inbox);
  }
  // Adds a message with one attachment; returns the attachment's id.
  std::int64_t add_attachment(std::string name, std::string mime_type, std::string blob_ref) {
    auto m = message(1, "m" + std::to_string(++messages_), "t", 100, inbox_);
    m.attachments = {{std::move(name), std::move(mime_type), 5, std::move(blob_ref), std::nullopt}};
    store_message(db_, std::vector{m});
    return store::testing::scalar_int(db_, "SELECT max(id) FROM attachments");
  }
  std::shared_ptr<AppState> state() {
    if (!state_) {
      state_ = std::make_shared<AppState>(std::move(store_.writer), std::move(store_.reader),
                                          dir_.path());
    }
    return state_;
  }
  void exec(const std::string& sql) {
    if (state_) {
      state_->writer->lock()->execute_batch(sql);
    } else {
      db_.execute_batch(sql);
    }
  }

  std::int64_t inbox_ = 0;
  int messages_ = 0;
  std::shared_ptr<AppState> state_;
};

}  // namespace envelark::app::testing

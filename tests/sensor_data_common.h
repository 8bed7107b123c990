/* Helpers shared by the sensor data tests. */
#pragma once

#include <gst/check/gstcheck.h>

#include <string>
#include <vector>

/* Takes every message of the default domain, and of any domain without a
 * handler of its own, whatever its level; keeps criticals from being fatal
 * while it is installed. */
class LogCapture {
public:
  struct Message {
    std::string domain;   /* empty for the default domain */
    GLogLevelFlags level;
    std::string text;
  };

  LogCapture ()
  {
    handler_ = g_log_set_handler (nullptr,
        static_cast<GLogLevelFlags> (G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL
            | G_LOG_FLAG_RECURSION), take, this);
    old_default_ = g_log_set_default_handler (take, this);
    old_fatal_ = g_log_set_always_fatal (
        static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));
  }

  ~LogCapture ()
  {
    g_log_set_always_fatal (old_fatal_);
    g_log_set_default_handler (old_default_, nullptr);
    g_log_remove_handler (nullptr, handler_);
  }

  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  const std::vector<Message> &messages () const { return messages_; }

  /* Fails the test with the first message, if any. */
  void expect_none () const
  {
    if (!messages_.empty ())
      fail ("unexpected message: %s", messages_.front ().text.c_str ());
  }

private:
  static void take (const gchar *domain, GLogLevelFlags level,
      const gchar *text, gpointer self)
  {
    static_cast<LogCapture *> (self)->messages_.push_back (
        { domain ? domain : "",
          static_cast<GLogLevelFlags> (level & G_LOG_LEVEL_MASK), text });
  }

  guint handler_;
  GLogFunc old_default_;
  GLogLevelFlags old_fatal_;
  std::vector<Message> messages_;
};

/*
 * Turns base settings and series into wire records, sends the replies and publishes the commands'
 * events. Each record has a size function beside its writer: a caller sizes the buffer with the
 * first and fills it with the second, so a field changed in one must change in the other. Done and
 * data replies pass through one logging helper, and events go to the bus chosen at the moment of
 * publishing.
 */
#include "server/tcp/commands/tcp_encode.h"

#include <atomic>
#include <utility>

#include "foundation/logger/logger.h"

namespace server::tcp {

namespace {

// Not owned: a test must keep its bus alive until it sets null again.
std::atomic<event::EventSystemT*> test_bus{nullptr};

// A text is a 4-byte length and its bytes, so "1d" takes 6.
int64_t TextSize(const std::string& s) { return 4 + static_cast<int64_t>(s.size()); }

cust_error::Error LogWrite(cust_error::Error err) {
  if (err) logger::ErrorLogger.Println("error write response " + err.Text());
  return err;
}

}  // namespace

void AddBaseRecord(brisklet::BriskletT& w, const core::BaseSettingsT& s) {
  w.AddString(s.Name);
  w.AddString(s.Path);
  w.AddString(s.Comment);
  w.AddInt64(s.StatusFlag);
  w.AddByte(s.Looping.Type);
  w.AddString(s.Looping.Lt);
  w.AddString(s.DbSize);
  w.AddString(s.FsType);
  w.AddBool(s.AutoAddSeries);
  w.AddBool(s.AutoSave);
  w.AddString(s.AutoSaveDuration);
  w.AddString(s.AutoSaveInterval);
}

// Besides the texts: 8 for the status, 1 for the looping type, 2 for the two flags.
int64_t BaseRecordSize(const core::BaseSettingsT& s) {
  return TextSize(s.Name) + TextSize(s.Path) + TextSize(s.Comment) + 8 + 1 +
         TextSize(s.Looping.Lt) + TextSize(s.DbSize) + TextSize(s.FsType) + 2 +
         TextSize(s.AutoSaveDuration) + TextSize(s.AutoSaveInterval);
}

void AddSeriesRecord(brisklet::BriskletT& w, const core::SeriesT& s) {
  w.AddInt64(s.Id);
  w.AddString(s.Name);
  w.AddByte(s.Class);
  w.AddInt64(s.Type);
  w.AddByte(static_cast<uint8_t>(s.ViewTimeMod & 0xFF));
  w.AddString(s.Comment);
  w.AddByte(s.Looping.Type);
  w.AddString(s.Looping.Lt);
}

int64_t SeriesRecordSize(const core::SeriesT& s) {
  return 8 + TextSize(s.Name) + 1 + 8 + 1 + TextSize(s.Comment) + 1 + TextSize(s.Looping.Lt);
}

cust_error::Error ReplyDone(ConnT& c) { return LogWrite(c.SendDone()); }

cust_error::Error ReplyData(ConnT& c, brisklet::BriskletT& w) { return LogWrite(c.SendData(w)); }

// SendError logs its own write failures.
cust_error::Error ReplyError(ConnT& c, const cust_error::Error& err) { return c.SendError(err); }
cust_error::Error ReplyError(ConnT& c, std::string_view text) { return c.SendError(text); }

// The result is passed on after logging, so the caller still has to check it.
cust_error::Result<std::vector<uint8_t>> ReadPayload(ConnT& c) {
  auto p = c.GetPacket();
  if (!p.ok()) logger::ErrorLogger.Println(p.error().Text());
  return p;
}

event::EventSystemT& Bus() {
  event::EventSystemT* b = test_bus.load();
  return b != nullptr ? *b : event::Event();
}

void SetBusForTest(event::EventSystemT* bus) { test_bus.store(bus); }

void PublishCommand(int64_t kind, std::string cmd, cross_def::Map p) {
  cross_def::OutPacketT out;
  out.Command = std::move(cmd);
  out.Param = std::move(p);
  Bus().Publish(kind, std::move(out), -1);
}

}  // namespace server::tcp

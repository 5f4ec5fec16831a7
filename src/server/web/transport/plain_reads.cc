// The plain GET reads: "api" (a range or the bounds of one series), "info"
// and "getConnects". "api" and "getConnects" need the session key of an
// enabled user; every "api" read holds a connection of its base of its own
// for its whole length.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "core/bases/bases.h"
#include "core/record/record.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/byte_size.h"
#include "foundation/text/duration.h"
#include "foundation/text/ordered_json_writer.h"
#include "server/registry/address.h"
#include "server/web/transport/server_impl.h"

namespace server::web {

namespace {

using cust_error::Error;

ResponseT Json(const RequestT& req, std::string body) {
  ResponseT res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets the length header from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

// Api sends its refusals this way: status 200 with the error text as the body. For that command
// the missing JSON content type is what tells them from a result.
ResponseT Plain(const RequestT& req, std::string body) {
  ResponseT res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// A decimal integer parameter: nullopt when absent, else the value or the
// parser's text.
struct IntParamT {
  // True for a malformed parameter too. `value` counts only when this is set and `error` is empty,
  // so callers test both, in that order.
  bool present = false;
  int64_t value = 0;
  std::string error;
};

IntParamT IntParam(const TargetT& t, std::string_view key) {
  IntParamT p;
  std::optional<std::string> v = QueryValue(t.raw_query, key);
  if (!v) return p;
  p.present = true;
  std::string_view s = *v;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+15" reads as
  // 15.
  if (!s.empty() && s[0] == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, p.value);
  // On overflow from_chars still runs to the end of the digits, so "9223372036854775808" gets past
  // this test and is reported as out of range below. "12x" stops at the x and fails here.
  if (s.empty() || ec == std::errc::invalid_argument || ptr != e) {
    p.error = "strconv.ParseInt: parsing \"" + *v + "\": invalid syntax";
  } else if (ec == std::errc::result_out_of_range) {
    p.error = "strconv.ParseInt: parsing \"" + *v + "\": value out of range";
  }
  return p;
}

// Holds one connection of a base for the length of a read.
class HeldBase {
 public:
  // `bases` is borrowed and must outlive this object. Do not copy a connected one: each copy would
  // disconnect in its destructor.
  HeldBase(core::BasesT* bases, std::string name) : bases_(bases), name_(std::move(name)) {}
  ~HeldBase() {
    // A refused or unattempted Connect has nothing to give back, and disconnecting anyway would
    // unbalance the base's connections.
    if (connected_) bases_->Disconnect(name_, -1);
  }
  Error Connect(const std::string& from) {
    if (Error err = bases_->Connect(name_, -1, from)) return err;
    connected_ = true;
    return {};
  }

 private:
  core::BasesT* bases_;
  std::string name_;
  bool connected_ = false;
};

// Writes UTC with nine fractional digits: 1500000000 ns after the epoch becomes "1970-01-01
// 00:00:01.500000000 +0000 UTC".
std::string TimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ns / 1000000000);
  struct tm tm;
  // Fills the caller's own struct, where gmtime would use a buffer shared between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns % 1000000000));
  return std::string(buf) + frac + " +0000 UTC";
}

}  // namespace

// The user is looked up again on each call, so disabling an account or narrowing its addresses
// also affects keys handed out earlier. `user` may be null and is written only on kAdmitted.
KeyUser CheckKeyUser(WebServerT::Impl& s, const std::string& login, const std::string& remote,
                     UserPtr* user) {
  cust_error::Result<UserPtr> u = s.users.Get(login);
  if (!u.ok() || (*u)->Disabled) return KeyUser::kGone;
  if (!AddressPermitted((*u)->Permission.Ip, remote)) {
    logger::ErrorLogger.Println(remote + " session key of " + login +
                                " refused: the address is not permitted");
    return KeyUser::kElsewhere;
  }
  if (user != nullptr) *user = *u;
  return KeyUser::kAdmitted;
}

// nullopt means the request may go on. Every refusal gets the same 403 text, whichever check
// failed; `delay` is merely handed to the caller, as nothing waits here.
std::optional<ResponseT> CheckReadKey(WebServerT::Impl& s, const RequestT& req,
                                      const TargetT& target, const std::string& remote,
                                      std::chrono::milliseconds& delay) {
  std::string key;
  // The header takes precedence over the query. If it is present but empty, the query is not
  // consulted and the request is refused.
  if (auto h = req.find("session-uid"); h != req.end()) {
    key = std::string(h->value().data(), h->value().size());
  } else {
    key = QueryValue(target.raw_query, "session-uid").value_or("");
  }
  if (!key.empty()) {
    if (std::optional<std::string> login = s.self.Keys().Login(key)) {
      if (CheckKeyUser(s, *login, remote) == KeyUser::kAdmitted) return std::nullopt;
    }
  }
  if (s.opts.login_guard != nullptr) delay = s.opts.login_guard->Refused(remote, "");
  return TextResponse(req, http::status::forbidden, cust_error::Error(cust_error::IncorrectAccesDenied).Text());
}

// Does no key check of its own; CheckReadKey has to admit the request first.
ResponseT Api(WebServerT::Impl& s, const RequestT& req, const TargetT& target,
              std::string_view command_in, const std::string& remote) {
  s.self.Keys().Sweep();
  std::string command(command_in);
  for (char& c : command) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An unknown command gets an empty body before any base is looked up or connected.
  if (command != "getrange" && command != "getboundary") return Plain(req, "");

  std::string name = QueryValue(target.raw_query, "baseName").value_or("");
  // Strips at most one quote from each end, so "main" in quotes becomes main. The second test
  // looks at emptiness again because a lone quote is already used up by the first.
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  core::BasesT* bases = s.Bases();
  if (bases == nullptr) return Plain(req, Error(cust_error::BaseNotFound).Text());
  cust_error::Result<core::BasesT::BasePtr> base = bases->Get(name);
  if (!base.ok()) return Plain(req, base.error().Text());
  // Declared before `db`, so on each return below the database pointer is released first and the
  // connection given back after it.
  HeldBase held(bases, name);
  if (Error err = held.Connect(remote)) return Plain(req, err.Text());
  std::shared_ptr<core::Sorvik> db = (*base)->Db();
  if (!db) return Plain(req, Error(cust_error::BaseNotOpened).Text());

  const IntParamT ser = IntParam(target, "serId");
  if (!ser.present) return Plain(req, "incorrect serial id");
  if (!ser.error.empty()) return Plain(req, ser.error);

  if (command == "getrange") {
    const IntParamT min = IntParam(target, "timeMin");
    if (!min.present) return Plain(req, "incorrect min");
    if (!min.error.empty()) return Plain(req, min.error);
    const IntParamT max = IntParam(target, "timeMax");
    if (!max.present) return Plain(req, "incorrect max");
    if (!max.error.empty()) return Plain(req, max.error);
    const IntParamT dpi = IntParam(target, "dpi");
    if (!dpi.present) return Plain(req, "incorrect dpi");
    if (!dpi.error.empty()) return Plain(req, dpi.error);
    auto [series, found] = db->Series().Load(ser.value);
    if (!found) return Plain(req, "incorrect serial id");
    // May be empty, in which case GetRange gets a null pointer in its place. Otherwise it gets the
    // address of this local, which lives until the call is over.
    ravel_shift::DecoderT dec = (*base)->Converter().GetConverter(series->Type);
    cust_error::Result<core::RecWitchCP> r = db->GetRange(
        ser.value, min.value, max.value, dec ? &dec : nullptr, dpi.value, false, s.root);
    if (!r.ok()) return Plain(req, r.error().Text());
    return Json(req, core::MarshalJSON(*r));
  }

  auto [m, found] = db->GetBlockIndex(ser.value);
  if (!found) return Plain(req, "");
  int64_t min, max, rows, first, blocks;
  {
    // All five values are copied under one lock so that they describe the same state of the index.
    // The lock is dropped before the lookup of the last record.
    std::lock_guard<std::mutex> l(m->mutex());
    min = m->Min();
    max = m->Max();
    rows = m->RowCount();
    first = m->S();
    blocks = m->Count();
  }
  // Looks up the bound copied above, so "EndCP" belongs to the "Max" in the same reply even if the
  // series has grown since.
  cust_error::Result<core::RecordPointerT> last = db->GetCP(ser.value, max);
  if (!last.ok()) return Plain(req, last.error().Text());
  // The start pointer needs no lookup: it is put together from the copied values, with row 0 and
  // the lowest time.
  core::RecordPointerT head;
  head.Id = ser.value;
  head.Offset = first;
  head.RowIndex = 0;
  head.Time = min;
  util::OrderedJsonWriter w;
  w.BeginObject().Key("Min").Int(min).Key("Max").Int(max).Key("Count").Int(rows);
  // Counts whole blocks, not the bytes in use: 3 blocks of 4096 bytes are shown as the size of
  // 12288 bytes.
  w.Key("Size").String(util::LenReadable(
      static_cast<uint64_t>(blocks) * static_cast<uint64_t>(db->BlockBytes()), 2));
  w.Key("StartCP").String(head.String()).Key("EndCP").String(last->String()).EndObject();
  return Json(req, w.Take());
}

ResponseT Info(WebServerT::Impl& s, const RequestT& req) {
  s.self.Keys().Sweep();
  util::OrderedJsonWriter w;
  w.BeginObject().Key("product").String("kvam").Key("protocol").Int(1);
  w.Key("server-version").String(s.opts.version).EndObject();
  return Plain(req, w.Take());
}

ResponseT GetConnects(WebServerT::Impl& s, const RequestT& req) {
  // Read once, so all the live times in the list are measured against the same moment.
  const auto now = std::chrono::system_clock::now();
  util::OrderedJsonWriter w;
  w.BeginObject().Key("connects").BeginArray();
  for (const ConnectT& c : s.connects.GetAll()) {
    const int64_t live =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.Time).count();
    w.BeginObject().Key("ip").String(c.Ip).Key("service").String(c.Src);
    w.Key("user").String(c.User).Key("time_connect").String(TimeText(c.Time));
    w.Key("live_time").String(util::DurationString(live));
    w.Key("last_command").String(c.LastCommand).EndObject();
  }
  w.EndArray().EndObject();
  return Json(req, w.Take());
}

}  // namespace server::web

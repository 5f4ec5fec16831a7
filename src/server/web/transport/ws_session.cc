/*
 * Carries one WebSocket client from the handshake to the release of what it held. The read loop
 * decodes a message, registers it in jobs_ under its id and gives it to the worker pool; RunJob
 * calls the handler there, queues the reply through Push and is followed by JobDone on the
 * socket's executor, which starts waiting requests and resumes a paused read. Replies and events
 * share one queue with a single write under way. The end has a fixed order: the read ends, the
 * running jobs drain, then Finish gives back the bases, leaves the bus and has the socket closed.
 */
#include "server/web/transport/ws_session.h"

#include <utility>

#include "core/bases/state_info.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/text/ordered_json_writer.h"
#include "server/web/commands/envelope.h"
#include "server/web/commands/reply_buffers.h"

namespace server::web {

namespace {

using cust_error::Error;

// How long "disconnectBase" waits for the session's other commands on the
// base before it leaves the release to the last of them.
constexpr std::chrono::seconds kDisconnectWait{10};

// Tries the integer types in turn and widens the first match to int64_t; nullopt when none
// matches, so a status that is not an integer never counts as "open".
std::optional<int64_t> IntOf(const cross_def::Value& v) {
  if (const auto* x = v.If<int64_t>()) return *x;
  if (const auto* x = v.If<int32_t>()) return *x;
  if (const auto* x = v.If<uint64_t>()) return static_cast<int64_t>(*x);
  if (const auto* x = v.If<uint32_t>()) return *x;
  if (const auto* x = v.If<int16_t>()) return *x;
  if (const auto* x = v.If<uint16_t>()) return *x;
  if (const auto* x = v.If<int8_t>()) return *x;
  if (const auto* x = v.If<uint8_t>()) return *x;
  return std::nullopt;
}

// The base named by a base-status event whose status is "open" alone.
const std::string* OpenedBase(const event::EventT& e) {
  if (e.Type != event::BaseStatus) return nullptr;
  const auto* p = std::get_if<event::OutPacketT>(&e.Event);
  if (p == nullptr) return nullptr;
  auto name = p->Param.find("baseName");
  auto status = p->Param.find("status");
  if (name == p->Param.end() || status == p->Param.end()) return nullptr;
  const std::string* text = name->second.If<std::string>();
  std::optional<int64_t> st = IntOf(status->second);
  // A status of 1 with a text name passes; the 3 that OnEvents writes for a base already held
  // gives null. The pointer returned leads into the event and lives no longer than it.
  if (text == nullptr || !st || *st != 1) return nullptr;
  return text;
}

// The last command as the connections list shows it: name and id only.
std::string LastCommand(const InPacketT& in) {
  util::OrderedJsonWriter w;
  w.BeginObject().Key("cmd").String(in.Command).Key("id").String(in.Id).EndObject();
  return w.Take();
}

}  // namespace

// What a handler sees of its session: the session and its request.
class RequestViewT final : public SessionI {
 public:
  // Keeps references only: the session, the job's context and the pin list must outlive the view,
  // which RunJob builds on its stack for a single handler call.
  RequestViewT(WsSessionT& s, const concurrency::Context& ctx, std::vector<std::string>& pinned)
      : s_(s), ctx_(ctx), pinned_(pinned) {}

  const std::string& Login() const override { return s_.login_; }
  int64_t EventKey() const override { return s_.event_key_; }
  const std::string& ClientAddress() const override { return s_.remote_; }
  const concurrency::Context& Context() const override { return ctx_; }
  core::BasesT* Bases() const override { return s_.Bases(); }
  config::CfgT* Config() const override { return s_.server_.Config(); }
  // Each successful call adds one entry to pinned_, even for the same base, and Unpin takes back
  // exactly those after the handler.
  Error DoBaseConnect(std::string_view base_name, OutPacketT& out) override {
    return s_.Use(base_name, pinned_, out);
  }
  Error ConnectBase(std::string_view base_name) override { return s_.ConnectBase(base_name); }
  cust_error::Result<bool> DisconnectBase(std::string_view base_name) override {
    return s_.DisconnectBase(base_name, ctx_);
  }
  bool HoldsBase(std::string_view base_name) const override { return s_.Holds(base_name); }

 private:
  WsSessionT& s_;
  const concurrency::Context& ctx_;
  std::vector<std::string>& pinned_;
};

// close_timer_ takes its executor from ws_, so ws_ must stay declared before it. Its handler then
// runs where the reads and writes complete.
WsSessionT::WsSessionT(WebServerT::Impl& server, beast::tcp_stream stream,
                       std::shared_ptr<SlotT> slot, std::shared_ptr<void> counted, uint64_t id,
                       std::string login, std::string key, std::string remote)
    : server_(server),
      ws_(std::move(stream)),
      close_timer_(ws_.get_executor()),
      slot_(std::move(slot)),
      counted_(std::move(counted)),
      id_(id),
      login_(std::move(login)),
      key_(std::move(key)),
      remote_(std::move(remote)),
      ctx_(concurrency::Context::WithCancel(server.root)) {}

WsSessionT::~WsSessionT() = default;

void WsSessionT::Start(RequestT req) {
  req_ = std::move(req);
  const WebOptionsT& o = server_.opts;
  // The websocket stream keeps its own time-outs; a deadline still set on the TCP layer could cut
  // a healthy session.
  beast::get_lowest_layer(ws_).expires_never();
  WatchIdle(true);
  // The stream stores this function and calls it when it builds the response, hence the copy of
  // the key.
  ws_.set_option(websocket::stream_base::decorator(
      [key = key_](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, key);
      }));
  // A longer message makes the read fail, which ends the session through EndRead.
  ws_.read_message_max(o.max_message);
  // A reply goes as one frame: cut into frames of the write buffer's size,
  // a page would cost a write per 4 KB.
  ws_.auto_fragment(false);
  // The captured shared pointer keeps the session alive while the operation is pending; the reads
  // and writes below do the same.
  ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

// Sets the whole option each time, because set_option replaces all its values. With the idle
// time-out off, Beast sends no keep-alive pings either.
void WsSessionT::WatchIdle(bool on) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = server_.opts.handshake_timeout;
  t.idle_timeout = on ? std::chrono::steady_clock::duration(server_.opts.ws_idle_timeout)
                      : websocket::stream_base::none();
  t.keep_alive_pings = true;
  ws_.set_option(t);
}

void WsSessionT::OnAccept(beast::error_code ec) {
  req_ = {};
  if (ec) {
    logger::ErrorLogger.Println(remote_ + " error upgrade:", ec.message());
    server_.self.Keys().Close(key_);
    // No read was ever started, so its end is set by hand to let MaybeFinish run the common
    // ending. Finish skips what was not set up: event_key_ is still -1, accepted_ is false and
    // bases_ is empty.
    read_ended_ = true;
    accepted_ = false;
    MaybeFinish();
    return;
  }
  accepted_ = true;
  // The connections list and the bus keep these callbacks, so they hold the session weakly; a
  // strong pointer there would keep it alive through its own registrations.
  std::weak_ptr<WsSessionT> weak = weak_from_this();
  record_ = server_.connects.Add(kSrcWs, login_, remote_, [weak] {
    if (auto s = weak.lock()) s->Close(websocket::close_code::policy_error);
  });
  event_key_ = server_.bus.Attach([weak](const std::vector<event::EventT>& batch, bool flag) {
    if (auto s = weak.lock()) s->OnEvents(batch, flag);
  });
  // Needs the key that Attach returns, and the first request may already use it, so it is made
  // between Attach and DoRead.
  holds_ = std::make_unique<BaseHoldsT>(server_.opts.bases, event_key_);
  DoRead();
  // A close asked for while the handshake was answered (the stop) begins now.
  if (close_on_accept_ != websocket::close_code::none) BeginClose(close_on_accept_);
}

void WsSessionT::DoRead() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnRead(ec, n);
  });
}

void WsSessionT::OnRead(beast::error_code ec, size_t) {
  if (ec) {
    EndRead(ec);
    return;
  }
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // The frame type travels with the request, so that its reply goes back as text or binary to
  // match.
  OnMessage(std::move(text), ws_.got_binary());
  // When OnMessage has paused the reader, JobDone starts the next read instead; two reads must
  // never be pending at once.
  if (!paused_ && !read_ended_) DoRead();
}

void WsSessionT::OnMessage(std::string text, bool binary) {
  cust_error::Result<InPacketT> in = DecodeRequest(text);
  if (!in.ok() && cust_error::Is(in.error(), cust_error::BadPacket)) {
    // Nested too deeply to be built: refused with its own "cmd" and "id".
    in = DecodeHeader(text);
    if (in.ok()) {
      logger::ErrorLogger.Println("decode pack: nested deeper than", kMaxRequestDepth, "levels");
      OutPacketT refusal;
      refusal.Command = in->Command;
      refusal.Id = in->Id;
      FillError(refusal, cust_error::BadPacket, -1);
      PushEnvelope(refusal, binary);
      return;
    }
  }
  if (!in.ok()) {
    logger::ErrorLogger.Println("decode pack:", in.error().Text());
    return;
  }
  server_.connects.SetCommand(record_, LastCommand(*in));
  // Answered here without a worker, so a cancel that has been read takes effect even while all the
  // session's slots are busy.
  if (in->Command == "cancel") {
    Cancel(*in, binary);
    return;
  }
  PendingT job;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    // An id is taken from here until RemoveJob or a cancel frees it, and a repeat in the meantime
    // is refused. Serial 0 marks the refusal, since real serials start at 1.
    if (jobs_.contains(in->Id)) {
      job.serial = 0;
    } else {
      job.serial = ++serial_;
      job.ctx = concurrency::Context::WithCancel(ctx_);
      jobs_[in->Id] = JobT{job.serial, job.ctx};
    }
  }
  if (job.serial == 0) {
    OutPacketT refusal;
    FillError(refusal, cust_error::IncorrectPacketId, -1);
    PushEnvelope(refusal, binary);
    return;
  }
  job.in = std::move(*in);
  job.binary = binary;
  // With kInFlight at 10, requests 1 to 10 start at once, 11 to 20 wait, and the 20th pauses the
  // reader.
  if (running_ < kInFlight) {
    StartWorker(std::move(job));
  } else {
    waiting_.push_back(std::move(job));
    if (waiting_.size() >= kInFlight) {
      // The reader pauses, so it would read no pong: the session is behind
      // its client, not the client silent.
      paused_ = true;
      WatchIdle(false);
    }
  }
}

void WsSessionT::Cancel(const InPacketT& in, bool binary) {
  if (!LiveUser().ok()) {
    UserGone();
    return;
  }
  OutPacketT out;
  out.Command = in.Command;
  out.Id = in.Id;
  std::string id;
  if (!in.Param.is_object()) {
    FillError(out, cust_error::BadPacket, -1);
  } else if (auto it = in.Param.find("id"); it == in.Param.end() || !it->is_string()) {
    FillError(out, cust_error::IncorrectBaseName, -1);
  } else {
    id = it->get<std::string>();
  }
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end()) {
      it->second.ctx.Cancel();
      // Erased at once, so the id can be used again while the cancelled job is still running; the
      // serial keeps the two apart in RemoveJob.
      jobs_.erase(it);
      found = true;
    }
  }
  if (found) {
    out.Code = 0;
    out.Description.clear();
  } else {
    FillError(out, cust_error::RequestNotFound, -1);
  }
  PushEnvelope(out, binary);
}

void WsSessionT::StartWorker(PendingT job) {
  // Counted before the post, because a JobDone follows whether the pool takes the task or refuses
  // it, and that call counts it down again.
  ++running_;
  auto self = shared_from_this();
  auto task = [self, job = std::move(job)]() mutable {
    self->RunJob(job);
    asio::post(self->ws_.get_executor(), [self] { self->JobDone(); });
  };
  // Moved, not copied: the request's "p" can be large.
  if (!server_.pool.Post(std::move(task))) {
    // The pool has stopped and the request is not run. JobDone is posted, not called, since it may
    // itself call StartWorker in a loop and would nest.
    asio::post(ws_.get_executor(), [self] { self->JobDone(); });
  }
}

// Frees the id only for the job that still owns it. If id "7" was cancelled under serial 4 and
// reused under serial 9, the late call for 4 finds 9 and leaves the entry alone.
void WsSessionT::RemoveJob(const std::string& id, uint64_t serial) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = jobs_.find(id);
  // The id may have been cancelled and taken by a later request meanwhile.
  if (it == jobs_.end() || it->second.serial != serial) return;
  it->second.ctx.Cancel();
  jobs_.erase(it);
}

cust_error::Result<UserPtr> WsSessionT::LiveUser() {
  // Looked up per request: a change of the permitted address may have raced
  // this session's start.
  UserPtr user;
  if (CheckKeyUser(server_, login_, remote_, &user) != KeyUser::kAdmitted) {
    return Error(cust_error::IncorrectUserNotFound);
  }
  return user;
}

// Reached from the reader through Cancel and from pool threads through RunJob; Close posts its
// work to the executor, so both may call it.
void WsSessionT::UserGone() {
  server_.self.Keys().DropLogin(login_);
  Close(websocket::close_code::policy_error);
}

// Runs on a pool thread. Each return is preceded by RemoveJob, while running_ belongs to the
// executor and is left to JobDone.
void WsSessionT::RunJob(PendingT& job) {
  std::vector<std::string> pinned;
  // The session may have ended while the job was queued in the pool; the handler must not start
  // then.
  if (closed_ || ctx_.Done()) {
    RemoveJob(job.in.Id, job.serial);
    return;
  }
  cust_error::Result<UserPtr> user = LiveUser();
  if (!user.ok()) {
    RemoveJob(job.in.Id, job.serial);
    UserGone();
    return;
  }
  const PermissionT rights = (*user)->Permission;

  OutPacketT out;
  out.Command = job.in.Command;
  out.Id = job.in.Id;
  // The checks go from the name to the right to the handler, so a user without the right gets the
  // access error even for a command that has no handler.
  const CommandT* c = FindCommand(job.in.Command);
  if (c == nullptr) {
    FillError(out, cust_error::BadPacket, -1);
  } else if (!HasRight(rights, c->right)) {
    FillError(out, cust_error::IncorrectAccesDenied, -1);
  } else if (c->handler == nullptr) {
    FillError(out, cust_error::BadPacket, -1);
  } else if (server_.stopping) {
    // The stop has begun: the catalogue takes no connection any more.
    FillError(out, cust_error::BaseBusy, -1);
  } else {
    RequestViewT view(*this, job.ctx, pinned);
    Error err;
    try {
      err = c->handler(job.in, out, view);
    } catch (const std::exception& e) {
      // A handler that trips over an unexpected JSON shape answers an error.
      err = Error::Plain(e.what());
      FillError(out, err, -1);
    }
    // Done after a throw as well: a pin left behind would keep in_flight above zero and make
    // "disconnectBase" wait its full time.
    Unpin(pinned);
    // Published before the reply is encoded, because EncodeEnvelope below is given the packet by
    // move. kAfterSuccess goes by the handler's error, which the catch sets too; kAlways publishes
    // after a failure as well.
    if (c->rule == EventRule::kAfterSuccess && !err) {
      server_.bus.Publish(c->event_kind, EnvelopePayload(out), event_key_);
    } else if (c->rule == EventRule::kAlways) {
      server_.bus.Publish(c->event_kind, EnvelopePayload(out), -1);
    }
  }

  cust_error::Result<std::string> text = EncodeEnvelope(std::move(out));
  if (!text.ok()) {
    logger::ErrorLogger.Println("parse out pack:", text.error().Text());
    OutPacketT bad;
    bad.Command = job.in.Command;
    bad.Id = job.in.Id;
    FillError(bad, cust_error::BadPacket, -1);
    text = EncodeEnvelope(bad);
  }
  // Looks at the session's context, not the job's: a job that was cancelled on its own still sends
  // its reply.
  if (text.ok() && !closed_ && !ctx_.Done()) {
    Push(ReplyBuffersT::Process().Share(std::move(*text)), job.binary);
  }
  RemoveJob(job.in.Id, job.serial);
}

void WsSessionT::JobDone() {
  --running_;
  while (running_ < kInFlight && !waiting_.empty() && !read_ended_) {
    PendingT next = std::move(waiting_.front());
    waiting_.pop_front();
    StartWorker(std::move(next));
  }
  // One finished job is enough to resume: with 10 running and 10 waiting, the loop above starts
  // one and leaves 9. The idle watch goes back on before the read, which can see pongs again.
  if (paused_ && waiting_.size() < kInFlight && !read_ended_) {
    paused_ = false;
    WatchIdle(true);
    DoRead();
  }
  // After the end of the read, the last running job is the one that lets the session finish.
  MaybeFinish();
}

void WsSessionT::EndRead(beast::error_code ec) {
  read_ended_ = true;
  // A close the server began (its stop, a removed user) ends the read as
  // the client's going away does. Any other close handshake, and a peer that
  // shuts its side down in order, is the normal end of a session; only a
  // read that failed is an error.
  if (closing_ ||
      (ec == websocket::error::closed && ws_.reason().code == websocket::close_code::going_away)) {
    logger::InfoLogger.Println(remote_ + " disconnect: " + ec.message());
  } else if (ec == websocket::error::closed || ec == asio::error::eof) {
    logger::DebugLogger.Println(remote_ + " read:", ec.message());
  } else {
    logger::ErrorLogger.Println(remote_ + " read:", ec.message());
  }
  server_.self.Keys().Close(key_);
  ctx_.Cancel();
  // Waiting requests never reach RunJob, so their ids are removed here; running jobs remove their
  // own.
  for (PendingT& p : waiting_) RemoveJob(p.in.Id, p.serial);
  waiting_.clear();
  MaybeFinish();
}

void WsSessionT::MaybeFinish() {
  // Called at the end of the read and after every job; whichever comes last passes, and finishing_
  // lets that happen once.
  if (!read_ended_ || running_ > 0 || finishing_) return;
  finishing_ = true;
  auto self = shared_from_this();
  // Giving back bases is work for the pool, not for an I/O thread. A pool that has stopped refuses
  // it, and then it is done right here.
  if (!server_.pool.Post([self] { self->Finish(); })) Finish();
}

void WsSessionT::Finish() {
  std::vector<std::string> releases;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Names are only collected under mu_ and released after it, as the lock order demands. A base
    // that is held with one release owed appears twice.
    for (auto& [name, b] : bases_) {
      if (b.held) releases.push_back(name);
      for (int i = 0; i < b.owed; ++i) releases.push_back(name);
    }
    bases_.clear();
  }
  if (Bases() != nullptr) {
    for (const std::string& name : releases) Release(name);
  }
  // Set before Detach, so that a batch still being delivered is ignored by OnEvents; one already
  // past that check is stopped by out_closed_ in Push.
  closed_ = true;
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    out_closed_ = true;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, job] : jobs_) job.ctx.Cancel();
  }
  // Called with neither mu_ nor out_mu_ held, because the bus lock comes before both.
  if (event_key_ >= 0) server_.bus.Detach(event_key_);
  if (accepted_) server_.connects.Del(record_);
  auto self = shared_from_this();
  // The timer and the socket are used on the executor only, so the last step is posted there. The
  // captured pointer keeps the session alive through Forget.
  asio::post(ws_.get_executor(), [self] {
    self->close_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
    self->server_.Forget(self->id_, true);
  });
}

void WsSessionT::Close(websocket::close_code code) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
    // A repeated call, or one after the end of the read, does nothing. Before the handshake is
    // answered the code is only noted, and OnAccept acts on it.
    if (self->read_ended_ || self->closing_) return;
    if (!self->accepted_) {
      self->close_on_accept_ = code;
      return;
    }
    self->BeginClose(code);
  });
}

void WsSessionT::BeginClose(websocket::close_code code) {
  closing_ = true;
  CutAtCloseDeadline();
  bool idle;
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    // From here Push drops what it is given, so nothing is queued behind the close frame.
    out_closed_ = true;
    // The front of out_ stays there until its write completes. With three messages queued, the
    // first is still written, two are dropped, and OnWrite then finds close_code_ and sends the
    // close.
    idle = out_.empty();
    if (!idle) {
      // The write in progress ends first; the rest is dropped.
      out_.resize(1);
      close_code_ = code;
    }
  }
  if (idle) {
    // The handler has nothing to do: the session's end comes through the read, which fails once
    // the connection closes.
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
  }
}

void WsSessionT::CutAtCloseDeadline() {
  // The close handshake's own deadline is the long opening one, and a write
  // to a client that does not read waits for no handshake at all: the stop
  // must not wait for either.
  close_timer_.expires_after(server_.opts.close_timeout);
  // Held weakly, so a pending timer does not prolong a finished session; cancelling the timer
  // arrives here as an error and is ignored.
  close_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || self == nullptr || self->read_ended_) return;
    logger::InfoLogger.Println(self->remote_ + " close: no answer in time; cut");
    beast::error_code ignored;
    // Closing the socket makes the pending read fail, and EndRead goes on from there.
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
}

// Called from pool threads, the bus and the reader alike, so it touches only the queue under
// out_mu_ and leaves the writing to the executor.
void WsSessionT::Push(std::shared_ptr<const std::string> text, bool binary) {
  bool start = false;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    if (out_closed_) return;
    // Both limits count the message being written. With a limit of 1000 bytes and 900 queued, 100
    // more still fit, while 101 overflow.
    if (out_.size() >= server_.opts.max_queued_messages ||
        out_bytes_ + text->size() > server_.opts.max_queued_bytes) {
      out_closed_ = true;
      overflow = true;
    } else {
      out_bytes_ += text->size();
      out_.push_back(OutMsgT{std::move(text), binary});
      // Only the message that finds the queue empty starts the writer; OnWrite goes on to the
      // later ones.
      start = out_.size() == 1;
    }
  }
  if (overflow) {
    logger::ErrorLogger.Println(remote_ + " write: the client does not read; closing");
    // Called after the lock is released, since it takes out_mu_ itself.
    WriterEnded();
    return;
  }
  if (start) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
}

void WsSessionT::PushEnvelope(const OutPacketT& out, bool binary) {
  cust_error::Result<std::string> text = EncodeEnvelope(out);
  if (text.ok()) Push(std::make_shared<const std::string>(std::move(*text)), binary);
}

void WsSessionT::DoWrite() {
  OutMsgT msg;
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    // The queue can be empty if WriterEnded cleared it after this call was posted. writing_ keeps
    // to one write at a time, as the stream requires.
    if (out_.empty() || writing_) return;
    // A copy that shares the text and is also captured by the handler, so the bytes outlive the
    // write even if the queue is cleared meanwhile.
    msg = out_.front();
  }
  writing_ = true;
  ws_.binary(msg.binary);
  ws_.async_write(asio::buffer(*msg.text),
                  [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                    self->OnWrite(ec);
                  });
}

void WsSessionT::OnWrite(beast::error_code ec) {
  writing_ = false;
  if (ec) {
    logger::ErrorLogger.Println(remote_ + " write:", ec.message());
    WriterEnded();
    return;
  }
  bool more;
  websocket::close_code code;
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    // WriterEnded may have emptied the queue during the write and set out_bytes_ to 0; subtracting
    // then would wrap around.
    if (!out_.empty()) {
      out_bytes_ -= out_.front().text->size();
      out_.pop_front();
    }
    code = close_code_;
    close_code_ = websocket::close_code::none;
    more = !out_.empty();
  }
  if (code != websocket::close_code::none) {
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
    return;
  }
  if (more) DoWrite();
}

void WsSessionT::WriterEnded() {
  // Nothing more reaches the client: end the session.
  {
    std::lock_guard<std::mutex> lk(out_mu_);
    out_closed_ = true;
    out_.clear();
    out_bytes_ = 0;
  }
  // Tells the running jobs that no reply is wanted. The session is not finished here: the closed
  // socket fails the read, and the usual ending follows.
  ctx_.Cancel();
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
}

void WsSessionT::OnEvents(const std::vector<event::EventT>& batch, bool flag) {
  if (closed_ || batch.empty()) return;
  std::vector<event::EventT> own;
  // For a base this session already holds, "open" is changed to status 3, so the batch has to be
  // encoded for this session alone.
  if (flag) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string* name = OpenedBase(batch[i]);
      if (name == nullptr) continue;
      auto it = bases_.find(*name);
      if (it == bases_.end() || !it->second.held) continue;
      // The batch is shared with the other observers, so it is copied, and only when a first event
      // needs a change.
      if (own.empty()) own = batch;
      event::OutPacketT p = std::get<event::OutPacketT>(batch[i].Event);
      p.Param = cross_def::Map{{"baseName", *name}, {"status", int64_t{3}}};
      own[i].Event = std::move(p);
    }
  }
  std::shared_ptr<const std::string> text;
  if (!own.empty()) {
    cust_error::Result<std::string> t = EncodeEvents(own);
    if (!t.ok()) {
      logger::ErrorLogger.Println("encode events:", t.error().Text());
      return;
    }
    text = std::make_shared<const std::string>(std::move(*t));
  } else {
    const uint64_t n = server_.bus.DeliveryNumber();
    std::lock_guard<std::mutex> lk(server_.enc_mu);
    // The first session to handle a delivery encodes it, and the others push the same string. The
    // flag is part of the key; a failed encoding leaves enc_valid false, so the next session tries
    // again.
    if (!server_.enc_valid || server_.enc_delivery != n || server_.enc_flag != flag) {
      cust_error::Result<std::string> t = EncodeEvents(batch);
      server_.enc_valid = t.ok();
      server_.enc_delivery = n;
      server_.enc_flag = flag;
      server_.enc_text =
          t.ok() ? std::make_shared<const std::string>(std::move(*t)) : nullptr;
      if (!t.ok()) logger::ErrorLogger.Println("encode events:", t.error().Text());
    }
    text = server_.enc_text;
  }
  // Events go out as text frames, whatever frame type the client's requests use.
  if (text) Push(std::move(text), false);
}

Error WsSessionT::Use(std::string_view name, std::vector<std::string>& pinned, OutPacketT& out) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = bases_.find(name);
    // held is tested and in_flight raised under one lock, so DisconnectBase either sees this pin
    // or has already cleared held.
    if (it != bases_.end() && it->second.held) {
      ++it->second.in_flight;
      pinned.emplace_back(name);
      return {};
    }
  }
  // Connects without mu_, as the lock order demands, which lets two requests get here for the same
  // base.
  Error err = Bases() != nullptr ? holds_->Connect(name, remote_).error()
                                 : Error(cust_error::BaseNotFound);
  if (err) {
    FillError(out, err, -1);
    return err;
  }
  bool give_back = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    BaseUseT& b = bases_[std::string(name)];
    // If requests A and B both connected, A sets held and B finds it set: B keeps its pin but
    // gives its extra connection back below.
    give_back = b.held;
    b.held = true;
    ++b.in_flight;
  }
  pinned.emplace_back(name);
  // Another request of the session connected it meanwhile: one connection
  // per base.
  if (give_back) (void)holds_->Release(name);
  return {};
}

void WsSessionT::Unpin(const std::vector<std::string>& pinned) {
  for (const std::string& name : pinned) {
    int releases = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = bases_.find(name);
      if (it == bases_.end()) continue;
      BaseUseT& b = it->second;
      // Only the last command on the base pays what is owed: with in_flight at 2 and owed at 1,
      // the first Unpin releases nothing and the second releases once.
      if (--b.in_flight == 0) {
        releases = b.owed;
        b.owed = 0;
        if (!b.held) bases_.erase(it);
      }
    }
    // Wakes a DisconnectBase that is waiting for in_flight to reach zero.
    bases_cv_.notify_all();
    for (int i = 0; i < releases && Bases() != nullptr; ++i) Release(name);
  }
}

// Unlike Use, this adds no pin, and a base already held is an error.
Error WsSessionT::ConnectBase(std::string_view name) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = bases_.find(name);
    if (it != bases_.end() && it->second.held) return cust_error::BaseAlreadyConnect;
  }
  if (Bases() == nullptr) return cust_error::BaseNotFound;
  if (auto held = holds_->Connect(name, remote_); !held.ok()) return held.error();
  bool give_back;
  {
    std::lock_guard<std::mutex> lk(mu_);
    BaseUseT& b = bases_[std::string(name)];
    // True when another request connected the base while mu_ was free; this one then returns its
    // connection and answers as if it had come second.
    give_back = b.held;
    b.held = true;
  }
  if (!give_back) return {};
  (void)holds_->Release(name);
  return cust_error::BaseAlreadyConnect;
}

cust_error::Result<bool> WsSessionT::DisconnectBase(std::string_view name,
                                                     const concurrency::Context& ctx) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    auto it = bases_.find(name);
    if (it == bases_.end() || !it->second.held) return false;
    // Cleared before the wait, so that commands arriving now make a connection of their own and a
    // second "disconnectBase" returns false.
    it->second.held = false;
    const auto until = std::chrono::steady_clock::now() + kDisconnectWait;
    while (it->second.in_flight > 0 && !ctx.Done() && std::chrono::steady_clock::now() < until) {
      // Waits in short steps because only Unpin signals bases_cv_; a cancelled context would
      // otherwise go unnoticed.
      bases_cv_.wait_for(lk, std::chrono::milliseconds(50));
      // mu_ was free during the wait, so the old iterator may be stale. If the last Unpin has
      // erased the entry, the hold itself is still there and is released below.
      it = bases_.find(name);
      if (it == bases_.end()) break;
    }
    if (it != bases_.end()) {
      // Cancelled or out of time with commands still running: the release is handed to Unpin, and
      // the call already reports success.
      if (it->second.in_flight > 0) {
        ++it->second.owed;  // the last command on the base releases it
        return true;
      }
      // The entry stays if a command connected the base anew during the wait or another release is
      // still owed.
      if (!it->second.held && it->second.owed == 0) bases_.erase(it);
    }
  }
  if (Bases() == nullptr) return true;
  if (Error err = holds_->Release(name)) return err;
  return true;
}

bool WsSessionT::Holds(std::string_view name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = bases_.find(name);
  return it != bases_.end() && it->second.held;
}

// Calls the registry, so mu_ must not be held here.
void WsSessionT::Release(const std::string& name) {
  if (holds_ == nullptr) return;
  if (Error err = holds_->Release(name)) {
    logger::ErrorLogger.Printf("base disconnect error; {}", err.Text());
  }
}

}  // namespace server::web

// Placeholder until the handlers are written.
#include "server/tcp/handlers.h"

namespace server::tcp {
// Answers the series commands, from create to lookup by id, with one fixed error reply, so the
// client gets the text "not built" rather than silence; each handler returns the outcome of
// sending that reply.
cust_error::Error HandleSeriesCreate(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleSeriesRemove(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleSeriesUpdate(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleSeriesGetAll(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleSeriesGetInfo(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleSeriesGetInfoById(ConnT& c) { return c.SendError(std::string_view("not built")); }
}  // namespace server::tcp

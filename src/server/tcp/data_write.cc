// Placeholder until the handlers are written.
#include "server/tcp/handlers.h"

namespace server::tcp {
// As with the read commands, the client gets a fixed text as an error reply, and a failure to send
// it is returned to Dispatch for logging.
cust_error::Error HandleDataAddRow(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataDeleteRow(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataDeleteRows(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataAddRows(ConnT& c) { return c.SendError(std::string_view("not built")); }
}  // namespace server::tcp

// Placeholder until the handlers are written.
#include "server/tcp/handlers.h"

namespace server::tcp {
// The explicit std::string_view picks the text form of SendError over the one taking an Error.
// What SendError returns goes back to Dispatch, which logs it when it is an error. The reply is
// the same text whatever the request holds.
cust_error::Error HandleDataGetBoundary(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataGetCP(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataGetFromCP(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDateGetRangeFromCP(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDateGetRangeDirection(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataGetValueAtTime(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataMathFunc(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleDataGetLastValue(ConnT& c) { return c.SendError(std::string_view("not built")); }
}  // namespace server::tcp

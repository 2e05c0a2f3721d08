// FrameQuoteBook: the minute-frequency price board outside backtests. Every
// answer is fetched through the host at call time; the board keeps only env.
#include "common/py_class.hpp"

#include <cmath>
#include <limits>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

void FrameQuoteBook_init(nb::handle self, nb::object env) { self.attr("_env") = env; }

nb::object FrameQuoteBook_get_last_price(nb::handle self, nb::object order_book_id) {
    nb::object env = self.attr("_env");
    nb::object data_proxy = env.attr("data_proxy");
    nb::object calendar_dt = env.attr("calendar_dt");
    nb::object snapshot = data_proxy.attr("current_snapshot")(order_book_id, "1m", calendar_dt);
    if (snapshot.is_none()) return nb::float_(NaN);
    return snapshot.attr("last");
}

double FrameQuoteBook_get_a1(nb::handle self, nb::object order_book_id) { return NaN; }

double FrameQuoteBook_get_b1(nb::handle self, nb::object order_book_id) { return NaN; }

nb::object FrameQuoteBook_get_limit_down(nb::handle self, nb::object order_book_id) {
    return self.attr("_env").attr("get_bar")(order_book_id).attr("limit_down");
}

nb::object FrameQuoteBook_get_limit_up(nb::handle self, nb::object order_book_id) {
    return self.attr("_env").attr("get_bar")(order_book_id).attr("limit_up");
}

}  // namespace

NB_MODULE(frame_quote_book, m) {
    nb::module_::import_("numpy");
    nb::object base = morvane::import_attr("travik.interface", "AbstractPriceBoard");
    morvane::PyClass(m, "FrameQuoteBook", nb::make_tuple(base))
        .init(&FrameQuoteBook_init, "env"_a)
        .method("get_last_price", &FrameQuoteBook_get_last_price, "order_book_id"_a.none())
        .method("get_a1", &FrameQuoteBook_get_a1, "order_book_id"_a.none())
        .method("get_b1", &FrameQuoteBook_get_b1, "order_book_id"_a.none())
        .method("get_limit_down", &FrameQuoteBook_get_limit_down, "order_book_id"_a.none())
        .method("get_limit_up", &FrameQuoteBook_get_limit_up, "order_book_id"_a.none())
        .finish();
}

// Opening-auction volumes per instrument and day, kept in the host's
// auto-updating bundle file and fetched from the service.
#include "depot.hpp"

namespace depot {
namespace {

constexpr const char* kFileName = "open_auction_volume.h5";
// Present beside the file once its rows are filed under their trading dates.
constexpr const char* kKeyedMarker = "open_auction_volume.h5.by_trading_date";

// Earlier files hold night auctions under the evening's calendar day, and lost
// a row wherever two auctions fell on one day: such a file is removed, for the
// bundle to fetch anew, before the marker is written. All under the lock the
// bundle's writes take, so that a second process finds the marker and keeps
// the file the first one fills.
void drop_calendar_keyed_file(nb::handle folder, nb::handle file) {
    nb::object exists = nb::borrow(S.os_path_exists);
    nb::object marker = nb::borrow(S.os_path_join)(folder, kKeyedMarker);
    if (truthy(exists(marker))) return;
    nb::borrow(S.os_makedirs)(folder, "exist_ok"_a = true);
    morvane::with_context(host_attr("FileLock")(file + nb::str(".lock")), [&](nb::object) -> nb::object {
        if (truthy(exists(marker))) return nb::none();
        try {
            os_module().attr("remove")(file);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        make_marker(marker);
        return nb::none();
    });
}

// A night auction, the evening before, opens the next trading day. Rows off
// their trading day move to it, at the hour the fill rows take, so the bundle
// files each row under its trading day and no row overwrites another.
nb::object file_under_trading_dates(nb::object df, nb::handle order_book_id, nb::handle own_rows,
                                    nb::handle trading_dt) {
    nb::object pd = nb::borrow(S.pd);
    nb::object stamps = pd.attr("DatetimeIndex")(own_rows.attr("index"));
    nb::object days = pd.attr("DatetimeIndex")(trading_dt);
    nb::object off = stamps.attr("normalize")().attr("__ne__")(days);
    if (!truthy(off.attr("any")())) return df;
    nb::object np = nb::module_::import_("numpy");
    nb::object moved = days + pd.attr("Timedelta")("hours"_a = 9);
    nb::object own = np.attr("where")(off, moved.attr("to_numpy")(), stamps.attr("to_numpy")());
    nb::object index = df.attr("index");
    nb::object ids = index.attr("get_level_values")(0);
    nb::object all = np.attr("array")(index.attr("get_level_values")(1).attr("to_numpy")());
    all.attr("__setitem__")(ids.attr("__eq__")(order_book_id), own);
    nb::object rekeyed = pd.attr("MultiIndex").attr("from_arrays")(
        nb::make_tuple(ids, all), "names"_a = index.attr("names"));
    return df.attr("set_axis")(rekeyed);
}

void Auction_init(nb::handle self, nb::object auto_update_bundle_path, nb::object end_date) {
    require_str("OpenAuctionVolumeStore", "auto_update_bundle_path", auto_update_bundle_path);
    nb::object env = environment();
    if (!truthy(env.attr("korvoc_init"))) {
        self.attr("init") = false;
        return;
    }
    auto with_service = [&] {
        nb::object today = nb::borrow(S.date_type).attr("today")();
        korvoc().attr("get_open_auction_info")("000001.XSHE", today, today);
        self.attr("init") = true;
        nb::object file = nb::borrow(S.os_path_join)(auto_update_bundle_path, kFileName);
        drop_calendar_keyed_file(auto_update_bundle_path, file);
        self.attr("_bundle_file") = file;
        nb::list fields;
        fields.append("volume");
        self.attr("_auto_update_bundle_module") = host_attr("AutomaticUpdateBundle")(
            "path"_a = auto_update_bundle_path, "filename"_a = kFileName,
            "api"_a = self.attr("get_open_auction_info"), "fields"_a = fields, "end_date"_a = end_date);
    };
    set_up_with_service(self, "warn",
                        "Korvoc does not have permission to obtain open auction info data, daily bundle will be "
                        "used for calculation.",
                        with_service);
}

nb::object Auction_get_open_auction_volume(nb::handle self, nb::object instrument, nb::object dt) {
    nb::object data = bundle_data(self, instrument, dt);
    if (data.is_none() || nb::len(data) == 0) return nb::int_(0);
    return data["volume"];
}

nb::object Auction_get_open_auction_info(nb::handle self, nb::object order_book_id, nb::object start_date,
                                         nb::object end_date, nb::object fields) {
    require_str("get_open_auction_info", "order_book_id", order_book_id);
    require_list("get_open_auction_info", "fields", fields);
    nb::object df = korvoc().attr("get_open_auction_info")(order_book_id, start_date, end_date, fields);
    if (is_none_or_empty(df)) return nb::none();
    nb::object env = environment();
    nb::object instrument = env.attr("get_instrument")(order_book_id);
    nb::object source = env.attr("data_proxy").attr("_data_source");
    nb::object own_rows = df.attr("loc")[order_book_id];
    nb::object trading_dt = source.attr("batch_get_trading_date")(own_rows.attr("index"));
    nb::object trading_dates = source.attr("get_trading_dates")(start_date, end_date);
    df = file_under_trading_dates(df, order_book_id, own_rows, trading_dt);
    if (nb::len(trading_dt) == nb::len(trading_dates)) return df;

    nb::object pd = nb::borrow(S.pd);
    nb::object builtins = nb::module_::import_("builtins");
    nb::object missing = builtins.attr("set")(trading_dates).attr("difference")(builtins.attr("set")(trading_dt));
    nb::object nine_hours = pd.attr("Timedelta")("hours"_a = 9);
    nb::list shifted;
    for (nb::handle day : builtins.attr("sorted")(missing)) shifted.append(day + nine_hours);

    nb::object records = df.attr("to_records")();
    nb::object dtype = records.attr("dtype");
    nb::object fill = nb::borrow(S.np_zeros)(nb::len(shifted), dtype);
    if (nb::len(shifted) > 0) {
        fill["datetime"] = pd.attr("DatetimeIndex")(shifted).attr("to_numpy")().attr("astype")(dtype["datetime"]);
        fill["order_book_id"] = instrument.attr("order_book_id");
    }
    nb::list both;
    both.append(records.attr("view")(nb::handle(S.np_ndarray)));
    both.append(fill);
    nb::object joined = nb::borrow(S.np_concatenate)(both);
    nb::list order = nb::borrow<nb::list>(builtins.attr("list")(dtype.attr("names")));
    nb::object frame = pd.attr("DataFrame")(joined).attr("sort_values")(order, "kind"_a = "mergesort");
    nb::list keys;
    keys.append("order_book_id");
    keys.append("datetime");
    return frame.attr("set_index")(keys);
}

}  // namespace

void add_auction_volume_store(nb::module_& m) {
    morvane::PyClass(m, "OpenAuctionVolumeStore")
        .init(&Auction_init, "auto_update_bundle_path"_a.none(), "end_date"_a.none())
        .method("get_open_auction_volume", &Auction_get_open_auction_volume, "instrument"_a.none(), "dt"_a.none())
        .method("get_open_auction_info", &Auction_get_open_auction_info, "order_book_id"_a.none(),
                "start_date"_a.none(), "end_date"_a.none(), "fields"_a.none())
        .finish();
}

}  // namespace depot

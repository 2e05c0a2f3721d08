// The extension module of the local history stores: imports what the
// stores look up at call time, fills the shared state, adds each store.
#include "depot.hpp"

namespace depot {

// Loading the module sets up numpy's C interface, publishes the Python names it borrows from other
// packages, fills S, and then registers the stores. S is the one state shared by all of them:
// imported callables, interned names, common numpy types and the two caches. Its entries are kept
// for the life of the process, and the store code uses them without checking for null, so they
// must be filled first.
State S;

namespace {

// The order matters inside: the numpy types, the interned names and py_create must be set before
// the datetime memory type at the end is built from them.
void init_state(nb::module_& m) {
    S.module = Py_NewRef(m.ptr());  // the stores outlive a module dropped from sys.modules
    nb::module_ np = nb::module_::import_("numpy");
    S.np_dtype = keep(np.attr("dtype"));
    S.dt_u8 = keep(np.attr("dtype")("<u8"));
    S.dt_f8 = keep(np.attr("dtype")("<f8"));
    S.h5s_create_simple = keep(nb::module_::import_("h5py.h5s").attr("create_simple"));
    S.h5t_py_create = keep(nb::module_::import_("h5py.h5t").attr("py_create"));
    S.h5d_open = keep(nb::module_::import_("h5py.h5d").attr("open"));
    // The two caches must stay a plain list and a plain dict, because they are read with the list
    // and dict C calls directly.
    S.known_types = keep(nb::list());
    S.plans = keep(nb::dict());
    S.s_datetime = intern("datetime");
    S.s_volume = intern("volume");
    S.s_limit_up = intern("limit_up");
    S.s_limit_down = intern("limit_down");
    S.s_date = intern("date");
    S.s_line_no = intern("line_no");
    // Bytes rather than str, as h5py's low-level open takes encoded names.
    S.b_data = keep(nb::bytes("data"));
    S.s_index = intern("index");
    S.s_h5_file = intern("h5_file");
    S.s_get_index = intern("_get_index");
    S.s_get_h5_file_path = intern("_get_h5_file_path");
    S.s_get_empty = intern("_get_empty");
    S.s_file_map = intern("_file_map");
    S.s_dtypes_map = intern("_dtypes_map");
    S.s_id = intern("id");
    S.s_time = intern("time");
    S.s_open_interest = intern("open_interest");
    S.np_zeros = keep(np.attr("zeros"));
    S.np_frombuffer = keep(np.attr("frombuffer"));
    S.np_concatenate = keep(np.attr("concatenate"));
    S.np_ndarray = keep(np.attr("ndarray"));
    S.pd = keep(nb::module_::import_("pandas"));
    nb::module_ os = nb::module_::import_("os");
    S.os_path_join = keep(os.attr("path").attr("join"));
    S.os_path_exists = keep(os.attr("path").attr("exists"));
    S.os_makedirs = keep(os.attr("makedirs"));
    S.glob_glob = keep(nb::module_::import_("glob").attr("glob"));
    S.h5py_File = keep(nb::module_::import_("h5py").attr("File"));
    S.safe_div = keep(nb::module_::import_("travik.utils").attr("safe_div"));
    S.COMMISSION_TYPE = keep(nb::module_::import_("travik.const").attr("COMMISSION_TYPE"));
    S.Environment = keep(nb::module_::import_("travik.environment").attr("Environment"));
    S.date_type = keep(nb::module_::import_("datetime").attr("date"));
    nb::list algo_fields;
    for (const char* f : {"datetime", "close", "volume", "total_turnover", "high", "low"}) algo_fields.append(f);
    S.algo_read_fields = keep(algo_fields);
    // A one-member compound for reading datetime alone as uint64; HDF5 finds the member by name,
    // so the other columns of a row are not converted.
    nb::dict layout;
    layout["names"] = nb::make_tuple(nb::handle(S.s_datetime));
    layout["formats"] = nb::make_tuple(nb::handle(S.dt_u8));
    S.datetime_memtype = keep(nb::borrow(S.h5t_py_create)(make_dtype(layout)));
}

}  // namespace
}  // namespace depot

namespace nb = nanobind;

NB_MODULE(history_depot, m) {
    // Must come before any other use of numpy's C interface, whose function table is empty until
    // it is imported.
    morvane::import_numpy();
    // Registers the extra compression filters, so compressed files open.
    m.attr("hdf5plugin") = nb::module_::import_("hdf5plugin");
    nb::module_ storages = nb::module_::import_("travik.data.storages");
    m.attr("FuturesTradingParameters") = storages.attr("FuturesTradingParameters");
    m.attr("h5_file") = storages.attr("h5_file");
    // The same object is the module attribute and the default `dtypes_map` of the minute store.
    // That default is bound at registration, so assigning the attribute another map later does not
    // change it.
    nb::object dtype_map = morvane::import_attr("travik_mod_morvane_data.data_sources.utils", "DTYPE_MAP");
    m.attr("DTYPE_MAP") = dtype_map;
    // Runs before the stores are added, so that none can be used while S is still empty.
    depot::init_state(m);

    depot::add_guarded_file(m);
    depot::add_minute_stores(m, dtype_map);
    depot::add_h5_ticks_loader(m);
    depot::add_tick_view(m);
    depot::add_tick_day(m);
    depot::add_service_ticks_loader(m);
    depot::add_trading_parameters_store(m);
    depot::add_auction_volume_store(m);
    depot::add_algo_store(m);
}

// MorvaneDataMod: the plug-in entry. start_up moves the bundle's tick folder
// into place, then installs data source, price board, event source and
// validator by run type and frequency, and registers "fenji" last. Every
// wired module is imported where it is used; every setting is read when used.
#include "common/py_class.hpp"

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle g_os, g_shutil, g_run_type;

nb::object join(nb::handle a, const char* b) { return g_os.attr("path").attr("join")(a, b); }

bool exists(nb::handle p) { return nb::cast<bool>(g_os.attr("path").attr("exists")(p)); }

bool lexists(nb::handle p) { return nb::cast<bool>(g_os.attr("path").attr("lexists")(p)); }

// Removes a folder without ever following a symlink into it.
void remove_tree(nb::handle p) {
    if (nb::cast<bool>(g_os.attr("path").attr("islink")(p)) ||
        !nb::cast<bool>(g_os.attr("path").attr("isdir")(p)))
        g_os.attr("unlink")(p);
    else
        g_shutil.attr("rmtree")(p);
}

// Names of what a move sets aside or stages, by folder: the bundle holds the
// old ticks set aside and the staged copy, the h5 folder the moved source.
const char* const kBundleLeftovers[] = {".ticks-old-", ".ticks-new-"};
const char* const kSourceLeftover = ".ticks-moved-";

// The source is renamed aside on its own file system before it is removed,
// so a run that dies while removing it never leaves a partial h5/ticks for
// the next run to take as complete.
void retire(nb::handle src, nb::handle gone) {
    if (lexists(gone)) remove_tree(gone);
    g_os.attr("rename")(src, gone);
    remove_tree(gone);
}

// Moves src to dst (which does not exist) so that a complete copy exists at
// every moment: a rename where the file system allows it, else a copy next to
// dst that is renamed into place before src is set aside and removed.
void move_folder(nb::handle src, nb::handle dst, nb::handle staging, nb::handle gone) {
    try {
        g_os.attr("rename")(src, dst);
        return;
    } catch (nb::python_error& e) {
        nb::object errno_mod = nb::module_::import_("errno");
        if (!e.matches(PyExc_OSError) || !e.value().attr("errno").equal(errno_mod.attr("EXDEV"))) throw;
    }
    if (lexists(staging)) remove_tree(staging);
    g_shutil.attr("copytree")(src, staging, "symlinks"_a = true);
    g_os.attr("rename")(staging, dst);
    retire(src, gone);
}

// Everything a run that died mid-move left aside or staged, in both folders.
nb::list leftovers(nb::handle bundle) {
    nb::object glob = nb::module_::import_("glob");
    nb::object base = glob.attr("escape")(bundle);
    nb::object h5 = glob.attr("escape")(join(bundle, "h5"));
    nb::list found;
    for (const char* prefix : kBundleLeftovers)
        for (nb::handle path : glob.attr("glob")(join(base, (std::string(prefix) + "*").c_str()))) found.append(path);
    for (nb::handle path : glob.attr("glob")(join(h5, (std::string(kSourceLeftover) + "*").c_str())))
        found.append(path);
    return found;
}

void move_under_lock(nb::handle bundle, nb::handle source) {
    if (!exists(source)) return;
    nb::object target = join(bundle, "ticks");
    std::string suffix = std::to_string(nb::cast<long>(g_os.attr("getpid")()));
    nb::object aside = join(bundle, (kBundleLeftovers[0] + suffix).c_str());
    nb::object staging = join(bundle, (kBundleLeftovers[1] + suffix).c_str());
    nb::object gone = join(join(bundle, "h5"), (kSourceLeftover + suffix).c_str());
    bool had_old = lexists(target);
    if (had_old) {
        if (lexists(aside)) remove_tree(aside);
        g_os.attr("rename")(target, aside);
    }
    try {
        move_folder(source, target, staging, gone);
    } catch (...) {
        if (had_old && !lexists(target)) g_os.attr("rename")(aside, target);
        throw;
    }
    if (had_old) remove_tree(aside);
}

// B/h5/ticks becomes B/ticks, replacing an older B/ticks. Serialised across
// processes by a lock file in B; the old folder is renamed aside first and
// removed only once the new one is in place. Under the same lock a run clears
// what an earlier run that died mid-move left; with nothing to move and
// nothing left over, nothing on disk is touched.
void move_tick_folder(nb::handle env) {
    nb::object bundle = env.attr("config").attr("base").attr("data_bundle_path");
    nb::object source = join(join(bundle, "h5"), "ticks");
    if (!exists(source) && nb::len(leftovers(bundle)) == 0) return;

    nb::object lock = nb::module_::import_("filelock").attr("FileLock")(join(bundle, ".ticks.lock"));
    lock.attr("__enter__")();
    try {
        move_under_lock(bundle, source);
        for (nb::handle path : leftovers(bundle)) remove_tree(path);
    } catch (...) {
        lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

nb::object base_config(nb::handle env) { return env.attr("config").attr("base"); }

bool frequency_is(nb::handle env, const char* value) {
    return base_config(env).attr("frequency").equal(nb::str(value));
}

bool run_type_is(nb::handle env, const char* member) {
    return base_config(env).attr("run_type").equal(g_run_type.attr(member));
}

nb::object package_attr(const char* module, const char* name) {
    std::string path = std::string("travik_mod_morvane_data") + (*module ? "." : "") + module;
    return nb::module_::import_(path.c_str()).attr(name);
}

void install_backtest(nb::handle env, nb::handle mod_config) {
    nb::object BundleDataSource = package_attr("data_sources", "BundleDataSource");
    nb::object bundle = base_config(env).attr("data_bundle_path");
    nb::object minbar = mod_config.attr("h5_minbar_path");
    nb::object ticks = mod_config.attr("h5_tick_path");
    nb::object tick_type = mod_config.attr("tick_type");
    nb::object future_info = base_config(env).attr("future_info");
    env.attr("set_data_source")(
        BundleDataSource(bundle, minbar, ticks, "tick_type"_a = tick_type, "custom_future_info"_a = future_info));
    if (frequency_is(env, "tick")) {
        env.attr("price_board") = package_attr("live_quote_book", "LiveQuoteBook")(nb::none());
    }
    if (frequency_is(env, "1m")) {
        env.attr("price_board") = package_attr("bar_quote_book", "BarQuoteBook")();
    }
}

void install_live(nb::handle env, nb::handle mod_config) {
    nb::object LiveProvider = package_attr("data_sources", "LiveProvider");
    nb::object QuoteCache = package_attr("quote_cache", "QuoteCache");
    nb::object quote_cache = QuoteCache(mod_config.attr("redis_url"));
    nb::object future_info = base_config(env).attr("future_info");
    env.attr("set_data_source")(LiveProvider(quote_cache, future_info));

    if (frequency_is(env, "1m")) {
        env.attr("set_price_board")(package_attr("frame_quote_book", "FrameQuoteBook")(env));
        if (run_type_is(env, "PAPER_TRADING")) {
            nb::object LiveBarPacer = package_attr("live_bar_pacer", "LiveBarPacer");
            nb::object redis_url = mod_config.attr("redis_url");
            nb::object system_log = env.attr("system_log");
            env.attr("set_event_source")(LiveBarPacer(redis_url, system_log));
        }
    } else if (frequency_is(env, "tick")) {
        nb::object LiveQuoteBook = package_attr("live_quote_book", "LiveQuoteBook");
        nb::object Validator = package_attr("period_gate", "TickPTIsTradingValidator");
        env.attr("price_board") = LiveQuoteBook(quote_cache);
        if (run_type_is(env, "PAPER_TRADING")) {
            nb::object LiveTickPacer = package_attr("live_tick_pacer", "LiveTickPacer");
            nb::object redis_url = mod_config.attr("redis_url");
            nb::object system_log = env.attr("system_log");
            env.attr("set_event_source")(LiveTickPacer(redis_url, system_log));
            env.attr("add_frontend_validator")(Validator(env));
        }
    }
}

void MorvaneDataMod_init(nb::handle self) {}

void MorvaneDataMod_start_up(nb::handle self, nb::handle env, nb::handle mod_config) {
    move_tick_folder(env);
    if (run_type_is(env, "BACKTEST"))
        install_backtest(env, mod_config);
    else
        install_live(env, mod_config);
    nb::object fenji = nb::module_::import_("korvoc").attr("fenji");
    nb::module_::import_("travik.api").attr("register_api")("fenji", fenji);
}

void MorvaneDataMod_tear_down(nb::handle self, nb::handle success, nb::handle exception) {}

}  // namespace

NB_MODULE(mod, m) {
    g_os = nb::module_::import_("os").release();
    g_shutil = nb::module_::import_("shutil").release();
    g_run_type = morvane::import_attr("travik.const", "RUN_TYPE").release();
    nb::object base = morvane::import_attr("travik.interface", "AbstractMod");
    morvane::PyClass(m, "MorvaneDataMod", nb::make_tuple(base))
        .init(&MorvaneDataMod_init)
        .method("start_up", &MorvaneDataMod_start_up, "env"_a.none(), "mod_config"_a.none())
        .method("tear_down", &MorvaneDataMod_tear_down, "success"_a.none(), "exception"_a.none() = nb::none())
        .finish();
}

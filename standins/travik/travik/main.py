"""Command line: travik run STRATEGY_FILE --config CONFIG.json [--set section.key=value ...]."""
import argparse
import logging
import sys
import traceback

from travik.runner import run_file


def main(argv=None):
    parser = argparse.ArgumentParser(prog="travik", description="travik host stand-in")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a strategy: a backtest or a paper-trading session",
                              description="Configuration keys: see the docstring of travik.runner.")
    run.add_argument("strategy", help="strategy file (init, before_trading, handle_bar, after_trading)")
    run.add_argument("--config", required=True, help="JSON configuration: base, mod.<name>")
    run.add_argument("--set", dest="overrides", action="append", default=[], metavar="SECTION.KEY=VALUE",
                     help="override a configuration value (JSON, else text); repeatable")
    run.add_argument("--log-level", default="WARNING", help="level of the host's loggers (default WARNING)")
    args = parser.parse_args(argv)

    logging.basicConfig(level=args.log_level.upper(), format="%(levelname)s %(name)s: %(message)s")
    try:
        summary = run_file(args.strategy, args.config, args.overrides)
    except Exception:
        traceback.print_exc()
        print("travik run: failed", file=sys.stderr)
        return 1
    print("== {} at {}".format(summary.run_type, summary.frequency))
    for line in summary.lines():
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

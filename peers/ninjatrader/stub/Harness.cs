// NOT NinjaTrader. Runs KorvaneSocketListener on the stand-in types: drives its states as
// NinjaTrader does when a strategy is enabled on a chart, and records what it does as JSON
// lines (order calls, Print output, state changes) to --record FILE and to standard output.
//
// mono harness.exe --record FILE [--first-port N] [--last-port N] [--account NAME]
//   [--balance X] [--equity X] [--pnl X] [--instrument "MES 06-26"] [--master MES]
//   [--tick-size X] [--point-value X] [--last-price X]
// Standard input takes one command a line: "tick PRICE" (a last-price tick), "disable" (the
// strategy ends: State.Terminated), "enable" (a new instance starts, as after a recompile),
// "quit". The harness ends at "quit" or at the end of its input.

using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using System.Threading;
using NinjaTrader.Cbi;
using NinjaTrader.Data;
using NinjaTrader.NinjaScript;
using NinjaTrader.NinjaScript.Strategies;

namespace NinjaTrader.NinjaScript.Strategies
{
    // The strategy's own thread (NinjaTrader's instrument thread) and the record of calls.
    internal sealed class StandInHost
    {
        private readonly BlockingCollection<Action> queue = new BlockingCollection<Action>();
        private readonly Thread thread;
        private readonly TextWriter record;
        private readonly object recordLock = new object();

        public StandInHost(TextWriter record)
        {
            this.record = record;
            thread = new Thread(Run) { IsBackground = true, Name = "strategy" };
            thread.Start();
        }

        public void Post(Action action)
        {
            queue.Add(action);
        }

        // Runs `action` on the strategy's thread and waits for it.
        public void Run(Action action)
        {
            using (var done = new ManualResetEventSlim())
            {
                Exception failure = null;
                Post(() =>
                {
                    try { action(); }
                    catch (Exception e) { failure = e; }
                    finally { done.Set(); }
                });
                done.Wait();
                if (failure != null)
                    Record("error", "text", failure.ToString());
            }
        }

        public void CheckStrategyThread(string method)
        {
            if (Thread.CurrentThread == thread)
                return;
            Record("violation", "method", method, "thread", Thread.CurrentThread.Name ?? "unnamed");
            throw new InvalidOperationException(method + " called off the strategy's thread");
        }

        // One JSON line: {"call": call, key: value, ...}.
        public void Record(string call, params object[] pairs)
        {
            var line = new StringBuilder("{\"call\":").Append(Quote(call));
            for (int i = 0; i + 1 < pairs.Length; i += 2)
                line.Append(',').Append(Quote((string)pairs[i])).Append(':').Append(Value(pairs[i + 1]));
            line.Append('}');
            lock (recordLock)
            {
                record.WriteLine(line.ToString());
                record.Flush();
                Console.Out.WriteLine(line.ToString());
                Console.Out.Flush();
            }
        }

        private void Run()
        {
            foreach (Action action in queue.GetConsumingEnumerable())
            {
                try { action(); }
                catch (Exception e) { Record("error", "text", e.ToString()); }
            }
        }

        private static string Value(object value)
        {
            if (value is bool)
                return (bool)value ? "true" : "false";
            if (value is int)
                return ((int)value).ToString(CultureInfo.InvariantCulture);
            if (value is double)
                return ((double)value).ToString("R", CultureInfo.InvariantCulture);
            return Quote(Convert.ToString(value, CultureInfo.InvariantCulture));
        }

        private static string Quote(string text)
        {
            var quoted = new StringBuilder("\"");
            foreach (char c in text)
            {
                if (c == '"' || c == '\\')
                    quoted.Append('\\').Append(c);
                else if (c < 0x20)
                    quoted.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                else
                    quoted.Append(c);
            }
            return quoted.Append('"').ToString();
        }
    }

    internal static class Harness
    {
        private static int Main(string[] args)
        {
            var options = new Dictionary<string, string>
            {
                { "--record", null }, { "--first-port", "9091" }, { "--last-port", "9100" },
                { "--account", "Sim101" }, { "--balance", "0" }, { "--equity", "0" }, { "--pnl", "0" },
                { "--instrument", "MES 06-26" }, { "--master", "MES" }, { "--tick-size", "0.25" },
                { "--point-value", "5" }, { "--last-price", "0" },
            };
            for (int i = 0; i < args.Length; i++)
            {
                if (!options.ContainsKey(args[i]) || i + 1 >= args.Length)
                {
                    Console.Error.WriteLine("usage: harness.exe --record FILE [--option value]... (unknown or incomplete: " + args[i] + ")");
                    return 2;
                }
                options[args[i]] = args[++i];
            }
            if (options["--record"] == null)
            {
                Console.Error.WriteLine("usage: harness.exe --record FILE [--option value]...");
                return 2;
            }

            var account = new Account { Name = options["--account"], Denomination = Currency.UsDollar };
            account.Figures[AccountItem.CashValue] = Number(options["--balance"]);
            account.Figures[AccountItem.NetLiquidation] = Number(options["--equity"]);
            account.Figures[AccountItem.RealizedProfitLoss] = Number(options["--pnl"]);
            var instrument = new Instrument
            {
                FullName = options["--instrument"],
                MasterInstrument = new MasterInstrument
                {
                    Name = options["--master"],
                    TickSize = Number(options["--tick-size"]),
                    PointValue = Number(options["--point-value"]),
                },
            };
            double lastPrice = Number(options["--last-price"]);

            using (var record = new StreamWriter(options["--record"], true, new UTF8Encoding(false)))
            {
                var host = new StandInHost(record);
                KorvaneSocketListener strategy = Enable(host, account, instrument, lastPrice, options);
                string command;
                while ((command = Console.In.ReadLine()) != null && command != "quit")
                {
                    string[] words = command.Split(' ');
                    if (words[0] == "tick" && words.Length == 2 && strategy != null)
                    {
                        KorvaneSocketListener running = strategy;
                        double price = Number(words[1]);
                        host.Run(() => running.Tick(price));
                    }
                    else if (words[0] == "disable" && strategy != null)
                    {
                        Disable(host, strategy);
                        strategy = null;
                    }
                    else if (words[0] == "enable" && strategy == null)
                        strategy = Enable(host, account, instrument, lastPrice, options);
                    else
                        host.Record("error", "text", "unknown or untimely harness command: " + command);
                }
                if (strategy != null)
                    Disable(host, strategy);
            }
            return 0;
        }

        // The states NinjaTrader takes a strategy through when it is enabled on a chart; user
        // property values are applied after SetDefaults.
        private static KorvaneSocketListener Enable(StandInHost host, Account account, Instrument instrument, double lastPrice, Dictionary<string, string> options)
        {
            var strategy = new KorvaneSocketListener { Host = host };
            foreach (State state in new[] { State.SetDefaults, State.Configure, State.DataLoaded, State.Historical, State.Transition, State.Realtime })
            {
                if (state == State.Configure)
                {
                    strategy.FirstPort = int.Parse(options["--first-port"], CultureInfo.InvariantCulture);
                    strategy.LastPort = int.Parse(options["--last-port"], CultureInfo.InvariantCulture);
                    strategy.Account = account;
                    strategy.Instrument = instrument;
                    strategy.Bars = new Bars();
                    if (lastPrice > 0)
                        strategy.Bars.Closes.Add(lastPrice);
                }
                host.Record("state", "state", state.ToString());
                State entered = state;
                host.Run(() => strategy.EnterState(entered));
            }
            return strategy;
        }

        private static void Disable(StandInHost host, KorvaneSocketListener strategy)
        {
            host.Record("state", "state", State.Terminated.ToString());
            host.Run(() => strategy.EnterState(State.Terminated));
        }

        private static double Number(string text)
        {
            return double.Parse(text, NumberStyles.Float, CultureInfo.InvariantCulture);
        }
    }
}

// KorvaneSocketListener: the NinjaTrader 8 end of Korvane's line protocol.
//
// Korvane probes 127.0.0.1 ports 9091-9100 every 2 seconds with "STATUS\n" and sends each order as
// one line on a connection of its own: ACTION,SYMBOL,QUANTITY,PRICE,SL,TP and a line feed, then it
// closes without reading. This strategy listens on the first free port of its range once it runs
// in real time, answers STATUS with the account's figures in one write, and trades each command
// on the instrument of its chart.
//
// Threading: the socket thread only reads lines and hands each command to the strategy through
// TriggerCustomEvent; every order method runs in the strategy's own context. The STATUS answer is
// made on the strategy's thread too and handed to the socket thread as finished bytes. The
// strategy does no UI work (were it to, it would go through Dispatcher.InvokeAsync, never Invoke).
//
// Copy this file to Documents\NinjaTrader 8\bin\Custom\Strategies and compile it in the
// NinjaScript Editor. One instance per account.

#region Using declarations
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.ComponentModel.DataAnnotations;
using System.Globalization;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using NinjaTrader.Cbi;
using NinjaTrader.Data;
#endregion

namespace NinjaTrader.NinjaScript.Strategies
{
    public class KorvaneSocketListener : Strategy
    {
        // A line longer than this is no Korvane line; the connection is dropped unread.
        private const int MaxLineBytes = 1024;
        // Korvane writes its line right after connecting; a peer silent this long is dropped.
        private const int ReadTimeoutMs = 1000;
        // Korvane reads the first 4096 bytes of the STATUS answer only.
        private const int MaxStatusBytes = 4096;
        // The STATUS figures are made again at most this often while ticks arrive.
        private static readonly TimeSpan StatusRefreshInterval = TimeSpan.FromMilliseconds(250);

        private static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

        private TcpListener listener;
        private Thread listenerThread;
        private volatile bool listening;
        private int listeningPort;

        // Written by the strategy's thread, read by the socket thread: a finished answer, replaced whole.
        private volatile byte[] statusAnswer = Encoding.UTF8.GetBytes("{}");
        private DateTime statusMadeUtc = DateTime.MinValue;
        private double lastPrice;

        // The entries of the open position, each with its own stop and target (MODIFY moves them all).
        private readonly List<string> openEntries = new List<string>();
        private int entriesMade;

        [NinjaScriptProperty]
        [Range(1, 65535)]
        [Display(Name = "First port", Description = "First loopback port tried (Korvane sweeps 9091-9100)", Order = 1, GroupName = "Korvane")]
        public int FirstPort { get; set; }

        [NinjaScriptProperty]
        [Range(1, 65535)]
        [Display(Name = "Last port", Description = "Last loopback port tried", Order = 2, GroupName = "Korvane")]
        public int LastPort { get; set; }

        protected override void OnStateChange()
        {
            if (State == State.SetDefaults)
            {
                Name = "KorvaneSocketListener";
                Description = "Trades the orders Korvane sends over 127.0.0.1 (ports 9091-9100).";
                Calculate = Calculate.OnEachTick;
                // Every BUY Korvane sends is an order of its own: repeated entries add to the position.
                EntriesPerDirection = 100;
                EntryHandling = EntryHandling.AllEntries;
                // The position follows TradingView's signals, not the session's end.
                IsExitOnSessionCloseStrategy = false;
                BarsRequiredToTrade = 0;
                FirstPort = 9091;
                LastPort = 9100;
            }
            else if (State == State.Realtime)
            {
                if (Bars != null && Bars.Count > 0)
                    lastPrice = Bars.GetClose(Bars.Count - 1);  // until the first tick
                RefreshStatus(true);
                StartListening();
            }
            else if (State == State.Terminated)
            {
                // Also after a failed start: the port must be free for the next instance.
                StopListening();
            }
        }

        protected override void OnBarUpdate()
        {
            if (State == State.Realtime)
                RefreshStatus(false);
        }

        protected override void OnMarketData(MarketDataEventArgs marketDataUpdate)
        {
            if (marketDataUpdate.MarketDataType != MarketDataType.Last)
                return;
            lastPrice = marketDataUpdate.Price;
            RefreshStatus(false);
        }

        protected override void OnPositionUpdate(Position position, double averagePrice, int quantity, MarketPosition marketPosition)
        {
            if (marketPosition == MarketPosition.Flat)
                openEntries.Clear();  // closed by a stop, a target or by hand: MODIFY finds nothing
            RefreshStatus(true);
        }

        // ---- STATUS ------------------------------------------------------------------------

        // Runs on the strategy's thread: the account and the instrument are read only here.
        private void RefreshStatus(bool now)
        {
            DateTime utc = DateTime.UtcNow;
            if (!now && utc - statusMadeUtc < StatusRefreshInterval)
                return;
            statusMadeUtc = utc;

            var json = new StringBuilder(256);
            json.Append('{');
            AppendText(json, "account", Account != null ? Account.Name : "");
            json.Append(',');
            AppendNumber(json, "balance", AccountFigure(AccountItem.CashValue));
            json.Append(',');
            AppendNumber(json, "equity", AccountFigure(AccountItem.NetLiquidation));
            json.Append(',');
            AppendNumber(json, "pnl", AccountFigure(AccountItem.RealizedProfitLoss));
            json.Append(',');
            AppendText(json, "instrument", Instrument != null ? Instrument.FullName : "");
            json.Append(',');
            AppendNumber(json, "tick_size", Instrument != null ? Instrument.MasterInstrument.TickSize : 0.0);
            json.Append(',');
            AppendNumber(json, "point_value", Instrument != null ? Instrument.MasterInstrument.PointValue : 0.0);
            json.Append(',');
            AppendNumber(json, "last_price", lastPrice);
            json.Append('}');

            byte[] bytes = Encoding.UTF8.GetBytes(json.ToString());
            if (bytes.Length > MaxStatusBytes)
            {
                Print("KorvaneSocketListener: the STATUS answer is longer than " + MaxStatusBytes + " bytes; Korvane would not read it");
                return;
            }
            statusAnswer = bytes;
        }

        private double AccountFigure(AccountItem item)
        {
            if (Account == null)
                return 0.0;
            return Account.Get(item, Account.Denomination);
        }

        private static void AppendText(StringBuilder json, string key, string value)
        {
            json.Append('"').Append(key).Append("\":\"");
            foreach (char c in value ?? "")
            {
                if (c == '"' || c == '\\')
                    json.Append('\\').Append(c);
                else if (c < 0x20)
                    json.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                else
                    json.Append(c);
            }
            json.Append('"');
        }

        private static void AppendNumber(StringBuilder json, string key, double value)
        {
            if (double.IsNaN(value) || double.IsInfinity(value))
                value = 0.0;
            json.Append('"').Append(key).Append("\":").Append(value.ToString("R", CultureInfo.InvariantCulture));
        }

        // ---- the listener (socket thread) ----------------------------------------------------

        private void StartListening()
        {
            if (listening)
                return;
            for (int port = FirstPort; port <= LastPort; port++)
            {
                var candidate = new TcpListener(IPAddress.Loopback, port);
                try
                {
                    // Windows would otherwise let a second socket share a port bound with SO_REUSEADDR.
                    candidate.ExclusiveAddressUse = true;
                    candidate.Start();
                }
                catch (SocketException)
                {
                    continue;  // taken, most likely by the strategy of another account
                }
                listener = candidate;
                listeningPort = port;
                listening = true;
                listenerThread = new Thread(AcceptLoop) { IsBackground = true, Name = "KorvaneSocketListener " + port };
                listenerThread.Start();
                Print("KorvaneSocketListener: listening on 127.0.0.1:" + port + " (account " + (Account != null ? Account.Name : "") + ", " + (Instrument != null ? Instrument.FullName : "") + ")");
                return;
            }
            Print("KorvaneSocketListener: no free port in 127.0.0.1:" + FirstPort + "-" + LastPort + "; Korvane cannot reach this strategy");
        }

        private void StopListening()
        {
            if (!listening)
                return;
            listening = false;
            try
            {
                listener.Stop();  // ends the blocking accept
            }
            catch (SocketException)
            {
            }
            if (listenerThread != null && listenerThread != Thread.CurrentThread)
                listenerThread.Join(2 * ReadTimeoutMs);
            listenerThread = null;
            listener = null;
            Print("KorvaneSocketListener: stopped listening on 127.0.0.1:" + listeningPort);
        }

        // One connection at a time, so commands reach the strategy in the order Korvane sent them.
        private void AcceptLoop()
        {
            TcpListener own = listener;
            while (listening)
            {
                TcpClient client;
                try
                {
                    client = own.AcceptTcpClient();
                }
                catch (SocketException)
                {
                    if (!listening)
                        return;
                    continue;
                }
                catch (ObjectDisposedException)
                {
                    return;
                }
                catch (InvalidOperationException)
                {
                    return;  // stopped between the test and the accept
                }
                try
                {
                    using (client)
                    {
                        Serve(client);
                        AwaitPeerClose(client);
                    }
                }
                catch (Exception e)
                {
                    Print("KorvaneSocketListener: connection failed: " + e.Message);
                }
            }
        }

        private void Serve(TcpClient client)
        {
            client.ReceiveTimeout = ReadTimeoutMs;
            client.SendTimeout = ReadTimeoutMs;
            NetworkStream stream = client.GetStream();
            string error;
            string line = ReadLine(stream, out error);
            if (line == null)
            {
                Print("KorvaneSocketListener: line ignored: " + error);
                return;
            }
            if (line == "STATUS")
            {
                byte[] answer = statusAnswer;
                stream.Write(answer, 0, answer.Length);  // one write: Korvane reads once
                return;
            }
            Command command;
            if (!Command.TryParse(line, out command, out error))
            {
                Print("KorvaneSocketListener: malformed line ignored (" + error + "): " + Shown(line));
                return;
            }
            try
            {
                TriggerCustomEvent(state => Execute((Command)state), command);
            }
            catch (Exception e)
            {
                Print("KorvaneSocketListener: " + command + " not handed to the strategy: " + e.Message);
            }
        }

        // Korvane closes its end after its line (or after reading the answer). Closing after it
        // leaves the closed connection's TIME_WAIT on Korvane's side, not on this port, which a
        // new instance must be able to take again after a disable or a recompile.
        private static void AwaitPeerClose(TcpClient client)
        {
            var rest = new byte[256];
            int left = MaxLineBytes;  // a peer that keeps sending is not waited for
            try
            {
                NetworkStream stream = client.GetStream();
                int n;
                while (left > 0 && (n = stream.Read(rest, 0, rest.Length)) > 0)
                    left -= n;
            }
            catch (System.IO.IOException)
            {
            }
            catch (ObjectDisposedException)
            {
            }
        }

        // The first line of the connection, without its line feed; null (and why) when no whole
        // UTF-8 line arrived. A line cut short by the connection's end is never acted on.
        private static string ReadLine(NetworkStream stream, out string error)
        {
            var bytes = new List<byte>(64);
            var buffer = new byte[256];
            while (true)
            {
                int n;
                try
                {
                    n = stream.Read(buffer, 0, buffer.Length);
                }
                catch (System.IO.IOException)
                {
                    error = bytes.Count == 0 ? "no line within " + ReadTimeoutMs + " ms" : "the line did not end within " + ReadTimeoutMs + " ms: " + Shown(Decode(bytes));
                    return null;
                }
                if (n == 0)
                {
                    error = bytes.Count == 0 ? "the connection closed without a line" : "the line has no line feed: " + Shown(Decode(bytes));
                    return null;
                }
                for (int i = 0; i < n; i++)
                {
                    if (buffer[i] == (byte)'\n')
                    {
                        string text;
                        try
                        {
                            text = StrictUtf8.GetString(bytes.ToArray());
                        }
                        catch (ArgumentException)
                        {
                            error = "the line is not UTF-8";
                            return null;
                        }
                        error = null;
                        return text;
                    }
                    bytes.Add(buffer[i]);
                    if (bytes.Count > MaxLineBytes)
                    {
                        error = "the line is longer than " + MaxLineBytes + " bytes";
                        return null;
                    }
                }
            }
        }

        private static string Decode(List<byte> bytes)
        {
            return Encoding.UTF8.GetString(bytes.ToArray());
        }

        // A line as the output window can show it: control characters escaped, at most 200 characters.
        private static string Shown(string line)
        {
            var shown = new StringBuilder();
            foreach (char c in line)
            {
                if (shown.Length >= 200)
                {
                    shown.Append("...");
                    break;
                }
                if (c < 0x20 || c == 0x7f)
                    shown.Append("\\x").Append(((int)c).ToString("x2", CultureInfo.InvariantCulture));
                else
                    shown.Append(c);
            }
            return "\"" + shown + "\"";
        }

        // ---- commands (strategy's thread) ----------------------------------------------------

        private void Execute(Command command)
        {
            if (State != State.Realtime)
            {
                Print("KorvaneSocketListener: " + command + " ignored: the strategy is not in real time");
                return;
            }
            if (command.Symbol.Length == 0 ? command.Action != "CLOSE" : !IsChartInstrument(command.Symbol))
            {
                Print("KorvaneSocketListener: " + command + " ignored: this strategy trades " + Instrument.FullName);
                return;
            }
            switch (command.Action)
            {
                case "BUY":
                    Enter(command, MarketPosition.Long);
                    break;
                case "SELL":
                    Enter(command, MarketPosition.Short);
                    break;
                case "CLOSE":
                    Close(command);
                    break;
                case "MODIFY":
                    Modify(command);
                    break;
            }
        }

        // The symbol Korvane sends is the contract ("MES 06-26") or, from a symbol map, its root
        // ("MES"); a contract of another expiry is another instrument.
        private bool IsChartInstrument(string symbol)
        {
            string wanted = symbol.Trim();
            return string.Equals(wanted, Instrument.FullName, StringComparison.OrdinalIgnoreCase)
                || string.Equals(wanted, Instrument.MasterInstrument.Name, StringComparison.OrdinalIgnoreCase);
        }

        private void Enter(Command command, MarketPosition side)
        {
            MarketPosition before = Position.MarketPosition;
            entriesMade++;
            string entry = "Korvane" + entriesMade;
            double gap = BasisGap(command);
            // Stops are set before the entry, so they go out with its fill.
            SetStops(entry, side, command, gap);
            if (before != MarketPosition.Flat && before != side)
                openEntries.Clear();  // the entry reverses the position: the old entries close
            openEntries.Add(entry);
            if (side == MarketPosition.Long)
                EnterLong(command.Quantity, entry);
            else
                EnterShort(command.Quantity, entry);
            Print("KorvaneSocketListener: " + command + " -> " + (side == MarketPosition.Long ? "EnterLong " : "EnterShort ") + command.Quantity + " (" + entry + ")");
        }

        private void Close(Command command)
        {
            MarketPosition side = Position.MarketPosition;
            if (side == MarketPosition.Long)
                ExitLong();
            else if (side == MarketPosition.Short)
                ExitShort();
            else
            {
                Print("KorvaneSocketListener: " + command + ": no position to close");
                return;
            }
            openEntries.Clear();
            Print("KorvaneSocketListener: " + command + " -> " + (side == MarketPosition.Long ? "ExitLong" : "ExitShort"));
        }

        private void Modify(Command command)
        {
            MarketPosition side = Position.MarketPosition;
            if (side == MarketPosition.Flat || openEntries.Count == 0)
            {
                Print("KorvaneSocketListener: " + command + ": no position opened by this strategy to modify");
                return;
            }
            if (command.StopLoss == 0 && command.TakeProfit == 0)
            {
                Print("KorvaneSocketListener: " + command + ": neither a stop nor a target to change");
                return;
            }
            double gap = BasisGap(command);
            foreach (string entry in openEntries)
                SetStops(entry, side, command, gap);
        }

        // The distance between this contract and the symbol TradingView priced: Korvane sends
        // TradingView's price of the signal, the chart has this contract's last price. Without
        // either, the levels are taken as TradingView gave them.
        private double BasisGap(Command command)
        {
            if (!(command.Price > 0) || !(lastPrice > 0))
            {
                if (command.StopLoss > 0 || command.TakeProfit > 0)
                    Print("KorvaneSocketListener: " + command + ": no " + (command.Price > 0 ? "last price of " + Instrument.FullName : "TradingView price") + "; stop and target taken as given");
                return 0.0;
            }
            return lastPrice - command.Price;
        }

        // Sets the entry's stop and target (0: left as it is). A level on the wrong side of the
        // market would be rejected by the broker, and a rejection stops the strategy and closes
        // its position: such a level is left out and said so.
        private void SetStops(string entry, MarketPosition side, Command command, double gap)
        {
            bool isLong = side == MarketPosition.Long;
            if (command.StopLoss > 0)
            {
                double stop = Instrument.MasterInstrument.RoundToTickSize(command.StopLoss + gap);
                if (lastPrice > 0 && (isLong ? stop >= lastPrice : stop <= lastPrice))
                    Print("KorvaneSocketListener: " + command + ": stop " + Number(stop) + " is on the wrong side of the last price " + Number(lastPrice) + "; not set");
                else
                    SetStopLoss(entry, CalculationMode.Price, stop, false);
            }
            if (command.TakeProfit > 0)
            {
                double target = Instrument.MasterInstrument.RoundToTickSize(command.TakeProfit + gap);
                if (lastPrice > 0 && (isLong ? target <= lastPrice : target >= lastPrice))
                    Print("KorvaneSocketListener: " + command + ": target " + Number(target) + " is on the wrong side of the last price " + Number(lastPrice) + "; not set");
                else
                    SetProfitTarget(entry, CalculationMode.Price, target);
            }
        }

        private static string Number(double value)
        {
            return value.ToString("R", CultureInfo.InvariantCulture);
        }

        // One command line: ACTION,SYMBOL,QUANTITY,PRICE,SL,TP.
        private sealed class Command
        {
            public string Action;
            public string Symbol;
            public int Quantity;
            public double Price;
            public double StopLoss;
            public double TakeProfit;
            private string line;

            public static bool TryParse(string line, out Command command, out string error)
            {
                command = null;
                string[] fields = line.Split(',');
                if (fields.Length != 6)
                {
                    error = "expected 6 fields, got " + fields.Length;
                    return false;
                }
                var c = new Command { line = line, Action = fields[0], Symbol = fields[1] };
                if (c.Action != "BUY" && c.Action != "SELL" && c.Action != "CLOSE" && c.Action != "MODIFY")
                {
                    error = "unknown action";
                    return false;
                }
                foreach (char ch in c.Symbol)
                {
                    if (char.IsControl(ch))
                    {
                        error = "a control character in the symbol";
                        return false;
                    }
                }
                if (c.Symbol.Length == 0 && c.Action != "CLOSE")
                {
                    error = "no symbol";
                    return false;
                }
                if (!int.TryParse(fields[2], NumberStyles.None, CultureInfo.InvariantCulture, out c.Quantity) || c.Quantity < 1)
                {
                    error = "the quantity is not a whole number of at least 1";
                    return false;
                }
                if (!TryPrice(fields[3], out c.Price) || !TryPrice(fields[4], out c.StopLoss) || !TryPrice(fields[5], out c.TakeProfit))
                {
                    error = "a price is not a number of at least 0";
                    return false;
                }
                command = c;
                error = null;
                return true;
            }

            private static bool TryPrice(string text, out double value)
            {
                return double.TryParse(text, NumberStyles.AllowDecimalPoint | NumberStyles.AllowExponent, CultureInfo.InvariantCulture, out value)
                    && !double.IsInfinity(value) && !double.IsNaN(value) && value >= 0;
            }

            public override string ToString()
            {
                return line;
            }
        }
    }
}

// NOT NinjaTrader. Stand-in types with the names and signatures the strategy uses, written for
// this repository so that Mono can compile and run KorvaneSocketListener.cs outside NinjaTrader.
// They behave only as far as the harness needs: every order call is recorded (StandInHost), a
// position fills at once, and order methods refuse to run off the strategy's thread, as
// NinjaTrader's threading rules ask. Nothing here says how NinjaTrader itself behaves.

using System;
using System.Collections.Generic;
using NinjaTrader.NinjaScript;

namespace NinjaTrader.Cbi
{
    public enum AccountItem { CashValue, NetLiquidation, RealizedProfitLoss }

    public enum Currency { UsDollar, Euro }

    public enum MarketPosition { Flat, Long, Short }

    public class Account
    {
        public string Name { get; set; }
        public Currency Denomination { get; set; }
        public readonly Dictionary<AccountItem, double> Figures = new Dictionary<AccountItem, double>();

        public double Get(AccountItem itemType, Currency currency)
        {
            double value;
            return Figures.TryGetValue(itemType, out value) ? value : 0.0;
        }
    }

    public class MasterInstrument
    {
        public string Name { get; set; }
        public double TickSize { get; set; }
        public double PointValue { get; set; }

        public double RoundToTickSize(double price)
        {
            return TickSize > 0 ? Math.Round(price / TickSize, MidpointRounding.AwayFromZero) * TickSize : price;
        }
    }

    public class Instrument
    {
        public string FullName { get; set; }
        public MasterInstrument MasterInstrument { get; set; }
    }

    public class Position
    {
        public MarketPosition MarketPosition { get; set; }
        public int Quantity { get; set; }
    }

    public class Order
    {
        public string Name { get; set; }
    }
}

namespace NinjaTrader.Data
{
    public enum MarketDataType { Ask, Bid, Last }

    public class MarketDataEventArgs : EventArgs
    {
        public MarketDataType MarketDataType { get; set; }
        public double Price { get; set; }
    }

    public class Bars
    {
        public readonly List<double> Closes = new List<double>();
        public int Count { get { return Closes.Count; } }
        public double GetClose(int index) { return Closes[index]; }
    }
}

namespace NinjaTrader.NinjaScript
{
    public enum State { SetDefaults, Configure, DataLoaded, Historical, Transition, Realtime, Terminated }

    public enum Calculate { OnBarClose, OnEachTick, OnPriceChange }

    public enum CalculationMode { Currency, Percent, Price, Ticks }

    public enum EntryHandling { AllEntries, UniqueEntries }

    [AttributeUsage(AttributeTargets.Property)]
    public sealed class NinjaScriptPropertyAttribute : Attribute
    {
    }
}

namespace NinjaTrader.NinjaScript.Strategies
{
    using NinjaTrader.Cbi;
    using NinjaTrader.Data;

    public abstract class Strategy
    {
        public State State { get; private set; }
        public string Name { get; set; }
        public string Description { get; set; }
        public Calculate Calculate { get; set; }
        public int EntriesPerDirection { get; set; }
        public EntryHandling EntryHandling { get; set; }
        public bool IsExitOnSessionCloseStrategy { get; set; }
        public int BarsRequiredToTrade { get; set; }

        public Account Account { get; internal set; }
        public Instrument Instrument { get; internal set; }
        public Bars Bars { get; internal set; }
        public Position Position { get; private set; }

        internal StandInHost Host;

        protected Strategy()
        {
            Position = new Position();
        }

        protected virtual void OnStateChange() { }
        protected virtual void OnBarUpdate() { }
        protected virtual void OnMarketData(MarketDataEventArgs marketDataUpdate) { }
        protected virtual void OnPositionUpdate(Position position, double averagePrice, int quantity, MarketPosition marketPosition) { }

        public void Print(object value)
        {
            Host.Record("Print", "text", Convert.ToString(value));
        }

        // Runs the event on the strategy's thread, after what is already queued there.
        public void TriggerCustomEvent(Action<object> customEvent, object state)
        {
            Host.Post(() => customEvent(state));
        }

        public Order EnterLong(int quantity, string signalName)
        {
            Trade("EnterLong", quantity, signalName);
            Fill(MarketPosition.Long, quantity);
            return new Order { Name = signalName };
        }

        public Order EnterShort(int quantity, string signalName)
        {
            Trade("EnterShort", quantity, signalName);
            Fill(MarketPosition.Short, quantity);
            return new Order { Name = signalName };
        }

        public Order ExitLong()
        {
            Trade("ExitLong", Position.Quantity, "");
            if (Position.MarketPosition == MarketPosition.Long)
                Fill(MarketPosition.Flat, 0);
            return new Order { Name = "Sell" };
        }

        public Order ExitShort()
        {
            Trade("ExitShort", Position.Quantity, "");
            if (Position.MarketPosition == MarketPosition.Short)
                Fill(MarketPosition.Flat, 0);
            return new Order { Name = "Buy to cover" };
        }

        public void SetStopLoss(string fromEntrySignal, CalculationMode mode, double value, bool isSimulatedStop)
        {
            Host.CheckStrategyThread("SetStopLoss");
            Host.Record("SetStopLoss", "signal", fromEntrySignal, "mode", mode.ToString(), "value", value, "simulated", isSimulatedStop);
        }

        public void SetProfitTarget(string fromEntrySignal, CalculationMode mode, double value)
        {
            Host.CheckStrategyThread("SetProfitTarget");
            Host.Record("SetProfitTarget", "signal", fromEntrySignal, "mode", mode.ToString(), "value", value);
        }

        private void Trade(string method, int quantity, string signalName)
        {
            Host.CheckStrategyThread(method);
            Host.Record(method, "quantity", quantity, "signal", signalName);
        }

        // Fills at once; the position update follows as a later event, as it does in NinjaTrader.
        private void Fill(MarketPosition side, int quantity)
        {
            if (side == MarketPosition.Flat)
            {
                Position.MarketPosition = MarketPosition.Flat;
                Position.Quantity = 0;
            }
            else if (Position.MarketPosition == side)
                Position.Quantity += quantity;
            else
            {
                Position.MarketPosition = side;
                Position.Quantity = quantity;
            }
            MarketPosition now = Position.MarketPosition;
            int held = Position.Quantity;
            Host.Post(() => OnPositionUpdate(Position, 0.0, held, now));
        }

        internal void EnterState(State state)
        {
            State = state;
            OnStateChange();
        }

        internal void Tick(double price)
        {
            Bars.Closes.Add(price);
            OnMarketData(new MarketDataEventArgs { MarketDataType = MarketDataType.Last, Price = price });
            OnBarUpdate();
        }
    }
}

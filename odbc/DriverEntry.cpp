// Translation unit of the driver library itself; the ODBC entry points live in the
// odbc area library, which is linked whole.

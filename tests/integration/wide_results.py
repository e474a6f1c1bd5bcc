"""Test server plugin: results wider than a SQL text can ask sqlite for.

  exec sp_res_wide @count, @name   one row of @count int columns, each named @name (empty:
                                   unnamed), column i holding i
"""


def register(registry):
    from tds5.catalog import ProcResult

    def wide(_session, args):
        count = int(args[0].value)
        name = args[1].value if len(args) > 1 and args[1].value is not None else ""
        result = ProcResult()
        result.add_result([(name, "int")] * count, [list(range(count))])
        return result

    registry.procedure("sp_res_wide", wide)

# Lua-table values and their encoding.
tz_add_test(lua_table_test LIBS tz_lua_table)

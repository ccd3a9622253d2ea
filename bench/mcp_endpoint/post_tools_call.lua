-- wrk: POST one tools/call of the vellumo tool with the benchmark's token.
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.headers["authorization"] = "Bearer bench-token"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"a cube"}}}'

-- wrk script: every request asks for the next path of a list, so a run
-- polls as every registered node in turn. The list is a file with one path a
-- line, named by the first script argument (wrk ... -- FILE). For nginx the
-- list holds the one static file, so both servers see the same client.
-- done() prints one "wrk key=value ..." line for bench/load.

local polls = {}
local count, at = 0, 0

function init(args)
  -- Each further argument is a header line ("Accept-Encoding: gzip"), or,
  -- without ": ", a tag that every poll asks If-None-Match.
  local headers = {}
  for i = 2, #args do
    local name, value = args[i]:match("^([%w-]+): (.*)$")
    if name then
      headers[name] = value
    else
      headers["If-None-Match"] = args[i]
    end
  end
  for line in io.lines(args[1]) do
    count = count + 1
    polls[count] = wrk.format("GET", line, headers)
  end
  if count == 0 then
    error("no paths in " .. args[1])
  end
end

function request()
  at = at % count + 1
  return polls[at]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end

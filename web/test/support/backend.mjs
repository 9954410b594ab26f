// A point-of-sale back end on 127.0.0.1 for the page's own connection test.
import { createServer } from "node:http";

// Routes by the first path segment: ok (200 JSON), denied (401 JSON), empty (200, no body),
// nocors (200 JSON without CORS headers). Every request is recorded.
export async function startBackend() {
  const requests = [];
  const server = createServer((req, res) => {
    const path = req.url;
    const kind = path.split("/")[1];
    requests.push({ method: req.method, path, key: req.headers["x-quorlemint-key"] ?? null, origin: req.headers.origin });
    const cors =
      kind === "nocors"
        ? {}
        : {
            "access-control-allow-origin": req.headers.origin ?? "*",
            "access-control-allow-headers": "X-QUORLEMINT-KEY",
            "access-control-allow-methods": "GET",
          };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    if (!path.endsWith("/api/test-connection")) {
      res.writeHead(404, { ...cors, "content-type": "application/json" }).end('{"error":"not found"}');
      return;
    }
    const json = { ...cors, "content-type": "application/json" };
    if (kind === "ok" || kind === "nocors") res.writeHead(200, json).end('{"status":"connected"}');
    else if (kind === "denied") res.writeHead(401, json).end('{"error":"Invalid API key"}');
    else if (kind === "empty") res.writeHead(200, cors).end();
    else res.writeHead(500, json).end("{}");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

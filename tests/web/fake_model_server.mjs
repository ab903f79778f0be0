// A stand-in OpenAI-compatible model server on 127.0.0.1 for the page
// tests: it lists one model and answers every chat request with a short
// text, streamed or whole, as the request asks. Prints its port.
// `respond(request)` may script the answers instead: it gets the parsed
// chat request and gives back `{ content }` or `{ toolCalls: [{ id, name,
// arguments }] }` (arguments as a JSON text), `{ status, message }` for an
// error answer, or nothing for the short text; with `delayMs` the answer
// comes that much later (a slow model), with `until` (a promise) once it
// settles (a model the test holds); with `streamedUntil` (a promise) a
// streamed answer sends its content at once and ends only once the promise
// settles (a model that is still writing). `contextLength` is the context
// window the model list gives.
import { createServer } from 'node:http';

export function startFakeModelServer({ model = 'fake-chat', reply = 'OK', key = 'sk-test', respond = null, contextLength = 131072 } = {}) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? '', body });
      if (req.headers.authorization !== `Bearer ${key}`) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'invalid api key', type: 'invalid_request_error' } }));
        return;
      }
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: model, object: 'model', owned_by: 'test', context_length: contextLength }] }));
        return;
      }
      if (req.method === 'POST' && req.url.endsWith('/chat/completions')) {
        let request = {};
        try {
          request = JSON.parse(body);
        } catch {}
        const scripted = (respond && respond(request)) || { content: reply };
        if (scripted.until) {
          scripted.until.then(() => answer(request, scripted));
          return;
        }
        if (scripted.delayMs > 0) {
          setTimeout(() => answer(request, scripted), scripted.delayMs);
          return;
        }
        answer(request, scripted);
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":{"message":"not found"}}');

      function answer(request, scripted) {
        const created = Math.floor(Date.now() / 1000);
        if (scripted.status) {
          // A provider's own failure, as its gateway answers it.
          res.writeHead(scripted.status, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: { message: scripted.message ?? 'upstream error', code: 'upstream_error' } }));
          return;
        }
        const calls = scripted.toolCalls ?? [];
        const finish = calls.length ? 'tool_calls' : 'stop';
        if (request.stream) {
          res.writeHead(200, { 'Content-Type': 'text/event-stream' });
          const chunk = (delta, finish) =>
            `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created, model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
          if (calls.length) {
            res.write(chunk({ tool_calls: calls.map((c, index) => ({ index, id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })) }, null));
          } else {
            res.write(chunk({ role: 'assistant', content: scripted.content }, null));
          }
          if (scripted.streamedUntil) {
            scripted.streamedUntil.then(() => endStream(chunk, finish));
            return;
          }
          endStream(chunk, finish);
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          id: 'c1', object: 'chat.completion', created, model,
          choices: [{
            index: 0,
            message: calls.length
              ? { role: 'assistant', content: null, tool_calls: calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })) }
              : { role: 'assistant', content: scripted.content },
            finish_reason: finish,
          }],
          usage: { prompt_tokens: 5, completion_tokens: 1, total_tokens: 6 },
        }));

        function endStream(chunk, finish) {
          if (res.destroyed) return;
          res.write(chunk({}, finish));
          res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created, model, choices: [], usage: { prompt_tokens: 5, completion_tokens: 1, total_tokens: 6 } })}\n\n`);
          res.end('data: [DONE]\n\n');
        }
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/v1`, seen, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const s = await startFakeModelServer();
  console.log(s.url);
}

// The yardstick for the plugin server's broadcast benchmark: a minimal
// broadcast server on Node's `ws` package. Clients on "/" receive every
// broadcast; the benchmark drives it through one client on "/control":
// "tick <seq>" broadcasts once, "blast <n>" broadcasts n times at once.
// Each broadcast is a "state_changed" envelope like the plugin server's,
// stamped with the monotonic clock (the one C++'s steady_clock reads).
'use strict';
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const clients = new Set();
const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

function broadcast(seq) {
  const message = JSON.stringify({
    id: crypto.randomUUID(),
    type: 'state_changed',
    payload: { state: 'recording', audioType: 'mic', ts: Date.now(), recordingId: `${seq}:${process.hrtime.bigint()}` },
  });
  for (const client of clients) client.send(message);
}

server.on('connection', (socket, request) => {
  if (request.url === '/control') {
    socket.on('message', (data) => {
      const [command, count] = data.toString().split(' ');
      if (command === 'tick') broadcast(Number(count));
      else if (command === 'blast') for (let i = 0; i < Number(count); i += 1) broadcast(i);
    });
    return;
  }
  clients.add(socket);
  socket.on('close', () => clients.delete(socket));
  socket.send(JSON.stringify({ id: crypto.randomUUID(), type: 'connected', payload: { clientId: crypto.randomUUID() } }));
});
server.on('listening', () => process.stdout.write('listening\n'));

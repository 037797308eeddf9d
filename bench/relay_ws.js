#!/usr/bin/env node
// A signalling relay on Node.js and the `ws` package, the yardstick of
// relay_bench: every text message goes to every member of its room (the
// upgrade path). Prints its port, serves until stdin closes.
'use strict';
const { WebSocketServer, WebSocket } = require('./node/node_modules/ws');

const rooms = new Map();
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });

server.on('connection', (ws, req) => {
  const path = req.url;
  let room = rooms.get(path);
  if (!room) {
    room = new Set();
    rooms.set(path, room);
  }
  room.add(ws);
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    for (const member of room) {
      if (member.readyState === WebSocket.OPEN) member.send(data, { binary: false });
    }
  });
  ws.on('close', () => room.delete(ws));
});

server.on('listening', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

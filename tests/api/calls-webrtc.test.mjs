// Two real WebRTC peers set up their connection through "call:signal" alone (loopback candidates,
// no STUN) and exchange a message over a data channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import wrtc from '@roamhq/wrtc';
import { within } from './lib/stream.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { team, connect, closeAll, callDirect, until } from './calls-lib.mjs';

const server = serverPerFile();

// Relays this peer's descriptions and candidates to `to` and applies what arrives from it.
function peer(client, callId, to) {
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  const send = (data) => client.ack('call:signal', { callId, to, data });
  pc.onicecandidate = ({ candidate }) => {
    if (candidate) send({ candidate: candidate.toJSON ? candidate.toJSON() : candidate });
  };
  client.socket.on('call:signal', async ({ from, data }) => {
    if (from !== to || !data) return;
    if (data.description) {
      await pc.setRemoteDescription(data.description);
      if (data.description.type === 'offer') {
        await pc.setLocalDescription(await pc.createAnswer());
        await send({ description: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } });
      }
    } else if (data.candidate) {
      await pc.addIceCandidate(data.candidate).catch(() => {});
    }
  });
  return { pc, send };
}

test('offer, answer and candidates through call:signal; the data channel carries a message', async () => {
  const { u, org } = team(server, ['a', 'b']);
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  const peers = [];
  try {
    const { call } = await callDirect(a, org, u.b);
    await b.wait('call:incoming');
    assert.equal((await b.ack('call:accept', { callId: call.id })).ok, true);

    const pa = peer(a, call.id, u.b.id);
    const pb = peer(b, call.id, u.a.id);
    peers.push(pa, pb);
    const received = [];
    pb.pc.ondatachannel = ({ channel }) => {
      channel.onmessage = ({ data }) => received.push(data);
    };
    const channel = pa.pc.createDataChannel('chat');
    const open = new Promise((resolve) => { channel.onopen = resolve; });
    await pa.pc.setLocalDescription(await pa.pc.createOffer());
    assert.deepEqual(await pa.send({ description: { type: pa.pc.localDescription.type, sdp: pa.pc.localDescription.sdp } }), { ok: true });
    await within('the data channel open', open);
    channel.send('merhaba');
    await until(() => received.length > 0, 30000, 'the data channel message');
    assert.deepEqual(received, ['merhaba']);
    assert.ok(a.of('call:signal').length >= 1 && b.of('call:signal').length >= 1, 'everything went through the server');
    assert.deepEqual(await a.ack('call:leave', { callId: call.id }), { ok: true });
  } finally {
    for (const p of peers) p.pc.close();
    closeAll(a, b);
  }
});

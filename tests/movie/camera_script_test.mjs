// The camera script under Node, with a stand-in for HLAE's script object: entities by index,
// pawn handles, the demo tick and the view-setup event. Run: node --test camera_script_test.mjs
// (ZENTROVA_CAMERA_JS names the script; by default the one in src/movie).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const scriptPath =
  process.env.ZENTROVA_CAMERA_JS ?? fileURLToPath(new URL("../../src/movie/camera.js", import.meta.url));
const source = readFileSync(scriptPath, "utf8");

// A game with players: slot -> {pawn index, health, origin, eye, angles}.
function game() {
  const entities = new Map();
  const handlers = {};
  const g = {
    tick: 0,
    curTime: 0,
    absTime: 0,
    lastAbsTime: 0,
    entities,
    player(slot, pawnIndex, { health = 100, origin = [0, 0, 0], eye = [0, 0, 64], angles = [0, 0, 0] } = {}) {
      const pawn = {
        health, origin, eye, angles,
        isPlayerController: () => false,
        getHealth() { return this.health; },
        getOrigin() { return this.origin; },
        getRenderEyeOrigin() { return this.eye; },
        getRenderEyeAngles() { return this.angles; },
      };
      entities.set(pawnIndex, pawn);
      entities.set(slot, {
        isPlayerController: () => true,
        getPlayerPawnHandle: () => (5 << 14) | pawnIndex,
      });
      return pawn;
    },
    // One view setup, `dt` seconds after the previous one.
    frame(dt = 1 / 60) {
      g.lastAbsTime = g.absTime;
      g.absTime += dt;
      return handlers.zva({ curTime: g.curTime, absTime: g.absTime, lastAbsTime: g.lastAbsTime });
    },
  };
  const mirv = {
    getEntityFromIndex: (i) => entities.get(i) ?? null,
    isHandleValid: (h) => typeof h === "number" && h >= 0,
    getHandleEntryIndex: (h) => h & 0x3fff,
    getDemoTick: () => g.tick,
    events: { cViewRenderSetupView: { on: (key, fn) => { handlers[key] = fn; } } },
  };
  g.ctx = vm.createContext({ mirv, Math, isNaN });
  vm.runInContext(source, g.ctx);
  return g;
}

const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} is not ${b}`);
const deg = 180 / Math.PI;

test("zvaCam resets the state and limits its arguments", () => {
  const cases = [
    { args: [2, 3], ctrl2: 0, from: 0, to: 0, aim: 1 },
    { args: [2, 3, 7, 100, 164, 1.7], ctrl2: 7, from: 100, to: 164, aim: 1 },
    { args: [2, 3, 7, 100, 164, -0.2], ctrl2: 7, from: 100, to: 164, aim: 0 },
    { args: [2, 3, 7, 100, 164, "0.5"], ctrl2: 7, from: 100, to: 164, aim: 1 },
    { args: [2, 3, NaN, NaN, NaN, NaN], ctrl2: 0, from: 0, to: 0, aim: 1 },
    { args: [1, 4, 7, 1, 2, 0.25], ctrl2: 7, from: 1, to: 2, aim: 0.25 },
  ];
  for (const c of cases) {
    const g = game();
    g.ctx.zva.phase = 2.5;
    g.ctx.zva.last = { x: 1 };
    g.ctx.zvaCam(...c.args);
    const z = g.ctx.zva;
    assert.equal(z.mode, c.args[0]);
    assert.equal(z.ctrl, c.args[1]);
    assert.deepEqual([z.ctrl2, z.from, z.to, z.aim], [c.ctrl2, c.from, c.to, c.aim], JSON.stringify(c.args));
    assert.deepEqual([z.yaw, z.pitch, z.prev, z.last, z.eye, z.head, z.tick, z.t0], [null, null, null, null, null, null, null, 0]);
    assert.equal(z.phase, 2.5, "the walk phase is never reset");
  }
});

test("pawns are found through the controller's handle", () => {
  const g = game();
  g.player(3, 40);
  g.entities.set(9, { isPlayerController: () => false });
  g.entities.set(10, { isPlayerController: () => true, getPlayerPawnHandle: () => -1 });
  assert.equal(g.ctx.zvaPawnOf(3), g.entities.get(40));
  for (const ctrl of [9, 10, 11]) assert.equal(g.ctx.zvaPawnOf(ctrl), null);
});

test("zvaEase takes the short way round", () => {
  const k = 12, dt = 0.1, f = 1 - Math.exp(-k * dt);
  const cases = [
    [null, 30, 30],
    [-179, 179, -179 - 2 * f],
    [179, -179, 179 + 2 * f],
    [10, 20, 10 + 10 * f],
    [0, 540, 0 + 180 * f],
  ];
  for (const [from, to, want] of cases) near(g0().ctx.zvaEase(from, to, k, dt), want);
  function g0() { return game(); }
});

test("zvaTick interpolates within a tick and never reaches the next", () => {
  const g = game();
  const e = (t) => ({ curTime: t });
  g.tick = 100;
  near(g.ctx.zvaTick(e(10)), 100);
  near(g.ctx.zvaTick(e(10 + 0.5 / 64)), 100.5);
  near(g.ctx.zvaTick(e(11)), 100.99);
  g.tick = 101;
  near(g.ctx.zvaTick(e(11.001)), 101);
  g.tick = null;
  assert.equal(g.ctx.zvaTick(e(12)), null);
});

test("the bullet camera travels from the killer's eyes to the hit point and looks down after the kill", () => {
  const g = game();
  // Killer's eyes at the origin height 64; the victim 1000 units ahead, eyes at 64, feet at 0.
  g.player(3, 40, { eye: [0, 0, 64] });
  const victim = g.player(7, 41, { origin: [1000, 0, 0], eye: [1000, 0, 64] });
  g.ctx.zvaCam(2, 3, 7, 100, 164, 0.5);
  // Hit point: halfway up the victim, 1000 - ... d = sqrt(1000^2 + 32^2).
  const d = Math.hypot(1000, 32);
  const along = (s) => [1000 * s, 0, 64 - 32 * s];
  const start = Math.min(40, d * 0.2) / d;
  const stop = (d - 48) / d;
  const cases = [
    { tick: 90, s: start, fall: 0 },   // before the travel
    { tick: 100, s: start, fall: 0 },
    { tick: 132, s: (40 + (d - 48 - 40) * (1 - 0.5 ** 3)) / d, fall: 0 },
    { tick: 164, s: stop, fall: 0 },   // the kill
    { tick: 180, s: stop, fall: 0.5 },
    { tick: 300, s: stop, fall: 1 },
  ];
  for (const c of cases) {
    g.tick = c.tick;
    g.curTime += 1; // a new tick each time: no fraction
    const v = g.frame();
    const [x, y, z] = along(c.s);
    near(v.x, x, 1e-6); near(v.y, y, 1e-6); near(v.z, z, 1e-6);
    const lz = 32 - 30 * c.fall - z;
    near(v.rX, -Math.atan2(lz, 1000 - x) * deg, 1e-6);
    near(v.rY, 0, 1e-9);
    assert.equal(v.rZ, 0);
    assert.equal(v.fov, 70);
    if (c.tick === 164) victim.health = 0; // the victim falls: its last living hit point stays
    if (c.tick === 164) victim.origin = [1000, 500, -50];
  }
});

test("a bullet shot whose kill tick is its start arrives one tick later and never looks down", () => {
  const g = game();
  g.player(3, 40, { eye: [0, 0, 64] });
  g.player(7, 41, { origin: [0, 500, 0], eye: [0, 500, 64] });
  g.ctx.zvaCam(2, 3, 7, 200, 200, 1);
  const views = [];
  for (const tick of [200, 201, 400]) {
    g.tick = tick;
    g.curTime += 1;
    views.push(g.frame());
  }
  near(views[0].y, 40);
  near(views[1].y, 500 - 48);
  near(views[2].y, 500 - 48);
  for (const v of views) near(v.rX, 0);
});

test("no view while the two are less than a unit apart or one was never seen", () => {
  const g = game();
  g.player(3, 40, { eye: [0, 0, 64] });
  const victim = g.player(7, 41, { origin: [0, 0.5, 0], eye: [0, 0.5, 64] });
  g.ctx.zvaCam(2, 3, 7, 0, 64, 1);
  assert.equal(g.frame(), undefined);
  g.ctx.zvaCam(2, 3, 8, 0, 64, 1); // no victim at slot 8
  assert.equal(g.frame(), undefined);
  // With a view seen once, the previous view comes back.
  g.ctx.zvaCam(2, 3, 7, 0, 64, 1);
  victim.eye = [0, 300, 64];
  victim.origin = [0, 300, 0];
  const seen = g.frame();
  assert.ok(seen);
  victim.eye = [0, 0.5, 64];
  victim.origin = [0, 0.5, 0];
  assert.equal(g.frame(), seen);
});

test("the body cam: ahead of the eyes, no bob while standing, a walk phase while walking", () => {
  const g = game();
  const p = g.player(4, 42, { origin: [0, 0, 0], eye: [0, 0, 64], angles: [20, 90, 0] });
  g.ctx.zvaCam(1, 4);
  const still = g.frame(0.05);
  near(still.x, Math.cos(Math.PI / 2) * 12, 1e-9);
  near(still.y, 12);
  near(still.z, 64 - 19);
  near(still.rX, 20 * 0.55);
  near(still.rY, 90);
  assert.equal(still.rZ, 0);
  assert.equal(still.fov, 108);
  assert.equal(g.ctx.zva.phase, 0);
  // Standing still on the next frame: speed 0, no bob, the phase stays.
  const again = g.frame(0.05);
  assert.equal(again.rZ, 0);
  assert.equal(g.ctx.zva.phase, 0);
  // Walking 250 units a second (12.5 in 0.05 s): walk 1, the phase advances.
  p.origin = [12.5, 0, 0];
  const walking = g.frame(0.05);
  const phase = 0.05 * 2 * Math.PI * 1.9;
  near(g.ctx.zva.phase, phase);
  near(walking.rZ, Math.sin(phase) * 1.6);
  near(walking.z, 64 - 19 + Math.sin(2 * phase) * 1.1);
  // A frame gap above 0.1 s counts as 0.1 s.
  p.origin = [100, 0, 0];
  g.frame(5);
  near(g.ctx.zva.phase, phase + 0.1 * 2 * Math.PI * 1.9);
  // Dead: the last view stays.
  const last = g.ctx.zva.last;
  p.health = 0;
  assert.equal(g.frame(), last);
});

test("mode 0 and unknown modes leave the game's view alone", () => {
  const g = game();
  g.player(3, 40);
  for (const mode of [0, 3, -1]) {
    g.ctx.zvaCam(mode, 3);
    assert.equal(g.frame(), undefined);
  }
});

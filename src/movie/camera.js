// The movie camera, run by HLAE's script engine inside the game. The filming selects a mode with
// zvaCam(mode, ctrl, ctrl2, from, to, aim):
//   0: the game's own view (first-person spectating);
//   1: the body cam of a round movie: a camera at chest height in front of the followed player,
//      lagging the eyes and bobbing with the walk;
//   2: the bullet camera of a kill: along the line from the killer's eyes to the victim's hit
//      point up to the kill tick, then tilting down at the falling body.
// It only reads the demo and returns a view; it changes nothing else in the game.
var zva = {
  mode: 0, ctrl: 0, yaw: null, pitch: null, prev: null, phase: 0, last: null,
  ctrl2: 0, from: 0, to: 0, aim: 1, eye: null, head: null, tick: null, t0: 0
};

function zvaNumber(v) {
  return typeof v === "number" && !isNaN(v) ? v : 0;
}

function zvaCam(mode, ctrl, ctrl2, from, to, aim) {
  zva.mode = mode;
  zva.ctrl = ctrl;
  zva.yaw = null;
  zva.pitch = null;
  zva.prev = null;
  zva.last = null;
  zva.ctrl2 = zvaNumber(ctrl2);
  zva.from = zvaNumber(from);
  zva.to = zvaNumber(to);
  zva.aim = typeof aim === "number" && !isNaN(aim) ? Math.min(Math.max(aim, 0), 1) : 1;
  zva.eye = null;
  zva.head = null;
  zva.tick = null;
  zva.t0 = 0;
}

function zvaPawnOf(ctrl) {
  var c = mirv.getEntityFromIndex(ctrl);
  if (!c || !c.isPlayerController()) return null;
  var h = c.getPlayerPawnHandle();
  if (!mirv.isHandleValid(h)) return null;
  return mirv.getEntityFromIndex(mirv.getHandleEntryIndex(h)) || null;
}

function zvaPawn() {
  return zvaPawnOf(zva.ctrl);
}

// The demo tick with a fraction: frames come more often than the 64 ticks a second.
function zvaTick(e) {
  var t = mirv.getDemoTick();
  if (t === undefined || t === null) return null;
  if (t !== zva.tick) {
    zva.tick = t;
    zva.t0 = e.curTime;
  }
  return t + Math.min(Math.max((e.curTime - zva.t0) * 64, 0), 0.99);
}

function zvaEase(from, to, k, dt) {
  if (from === null || from === undefined) return to;
  var d = to - from;
  while (d > 180) d -= 360;
  while (d < -180) d += 360;
  return from + d * (1 - Math.exp(-k * dt));
}

function zvaBullet(e) {
  var k = zvaPawnOf(zva.ctrl);
  var v = zvaPawnOf(zva.ctrl2);
  if (k && k.getHealth() > 0) zva.eye = k.getRenderEyeOrigin();
  if (v && v.getHealth() > 0) {
    var ve = v.getRenderEyeOrigin();
    var vo = v.getOrigin();
    zva.head = [ve[0], ve[1], vo[2] + (ve[2] - vo[2]) * zva.aim];
  }
  if (!zva.eye || !zva.head) return zva.last || undefined;
  var a = zva.eye;
  var b = zva.head;
  var dx = b[0] - a[0];
  var dy = b[1] - a[1];
  var dz = b[2] - a[2];
  var d = Math.sqrt(dx * dx + dy * dy + dz * dz);
  if (d < 1) return zva.last || undefined;
  var at = zvaTick(e);
  var p = at === null ? 0 : (at - zva.from) / Math.max(zva.to - zva.from, 1);
  var fall = Math.min(Math.max(p - 1, 0) * (zva.to - zva.from) / 32, 1);
  p = Math.min(Math.max(p, 0), 1);
  var eased = 1 - Math.pow(1 - p, 3);
  var start = Math.min(40, d * 0.2);
  var stop = Math.max(d - 48, start);
  var s = (start + (stop - start) * eased) / d;
  var x = a[0] + dx * s;
  var y = a[1] + dy * s;
  var z = a[2] + dz * s;
  var lx = b[0] - x;
  var ly = b[1] - y;
  var lz = b[2] - 30 * fall - z;
  var deg = 180 / Math.PI;
  zva.last = {
    x: x, y: y, z: z,
    rX: -Math.atan2(lz, Math.sqrt(lx * lx + ly * ly)) * deg,
    rY: Math.atan2(ly, lx) * deg,
    rZ: 0,
    fov: 70
  };
  return zva.last;
}

function zvaBodyCam(e) {
  var p = zvaPawn();
  if (!p || p.getHealth() <= 0) return zva.last || undefined;
  var dt = Math.min(Math.max(e.absTime - e.lastAbsTime, 0), 0.1);
  var eye = p.getRenderEyeOrigin();
  var ang = p.getRenderEyeAngles();
  var o = p.getOrigin();
  var speed = 0;
  if (zva.prev && dt > 0) {
    var mx = o[0] - zva.prev[0];
    var my = o[1] - zva.prev[1];
    speed = Math.sqrt(mx * mx + my * my) / dt;
  }
  zva.prev = o;
  zva.yaw = zvaEase(zva.yaw, ang[1], 12, dt);
  zva.pitch = zvaEase(zva.pitch, ang[0] * 0.55, 9, dt);
  var walk = Math.min(speed / 250, 1);
  zva.phase += dt * walk * 2 * Math.PI * 1.9;
  var y = zva.yaw * Math.PI / 180;
  zva.last = {
    x: eye[0] + Math.cos(y) * 12,
    y: eye[1] + Math.sin(y) * 12,
    z: eye[2] - 19 + Math.sin(2 * zva.phase) * 1.1 * walk,
    rX: zva.pitch + Math.sin(2 * zva.phase) * 0.6 * walk,
    rY: zva.yaw + Math.sin(zva.phase) * 0.9 * walk,
    rZ: Math.sin(zva.phase) * 1.6 * walk,
    fov: 108
  };
  return zva.last;
}

mirv.events.cViewRenderSetupView.on("zva", function (e) {
  if (zva.mode === 2) return zvaBullet(e);
  if (zva.mode !== 1) return undefined;
  return zvaBodyCam(e);
});

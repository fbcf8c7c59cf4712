/* The small picture on a head card: the last trajectory the page sent to the head, in the
   head's servo coordinates, and the shots the head reported. A shot arrives as the box its
   imager saw, in imager pixels, which only the head's calibration relates to servo
   positions; so the shots get a view of their own beside the trajectory instead of being
   placed on it by guesswork. */

const SHOT_LIMIT = 50;
// Imager boxes are decoded from 10-bit values.
const IMAGER_SIZE = 1024;
// Room around a trajectory when the head's calibration gives no servo range.
const MIN_SPAN = 1000;

function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// The aim points of a "simprime" command, each with the head it is for (1 or 2).
export function primePoints(params) {
  const lists = Array.isArray(params.points)
    ? [[params.points, 1]]
    : [[params.points1, 1], [params.points2, 2]].filter(([list]) => Array.isArray(list));
  const points = [];
  for (const [list, head] of lists) {
    for (const point of list) {
      if (!point || typeof point !== 'object' || !isNumber(point.x) || !isNumber(point.y)) continue;
      points.push({
        x: point.x,
        y: point.y,
        head: isNumber(point.head) ? point.head : head,
        laser: point.laser !== false,
      });
    }
  }
  return points;
}

// The servo range the head's calibration covers, from the servo points of its
// description ("servox", "servoy": one list of {angle, servo} per head); null without.
export function servoRange(head) {
  const span = (lists) => {
    const values = [];
    if (Array.isArray(lists)) {
      for (const list of lists) {
        if (!Array.isArray(list)) continue;
        for (const point of list) if (point && isNumber(point.servo)) values.push(point.servo);
      }
    }
    return values.length >= 2 ? [Math.min(...values), Math.max(...values)] : null;
  };
  const x = span(head && head.servox);
  const y = span(head && head.servoy);
  return x && y ? { minX: x[0], maxX: x[1], minY: y[0], maxY: y[1] } : null;
}

// The shot boxes of a "shot" message, one per imager that saw the shot.
export function shotBoxes(message) {
  const boxes = [];
  for (const [key, imager] of [['imager1', 1], ['imager2', 2]]) {
    const box = message[key];
    if (!box || typeof box !== 'object') continue;
    if (![box.minx, box.miny, box.maxx, box.maxy].every(isNumber)) continue;
    boxes.push({
      imager,
      minx: box.minx, miny: box.miny, maxx: box.maxx, maxy: box.maxy,
      time: isNumber(message.time) ? message.time : null,
    });
  }
  return boxes;
}

export { SHOT_LIMIT };

// The frame to draw the trajectory in: the calibrated range, grown to hold every point.
function servoFrame(points, range) {
  let frame = range ? { ...range } : null;
  for (const p of points) {
    if (!frame) frame = { minX: p.x, maxX: p.x, minY: p.y, maxY: p.y };
    frame.minX = Math.min(frame.minX, p.x);
    frame.maxX = Math.max(frame.maxX, p.x);
    frame.minY = Math.min(frame.minY, p.y);
    frame.maxY = Math.max(frame.maxY, p.y);
  }
  if (!frame) return null;
  if (!range) {
    const grow = (min, max) => {
      const extra = Math.max(0, MIN_SPAN - (max - min)) / 2 + (max - min) * 0.1;
      return [min - extra, max + extra];
    };
    [frame.minX, frame.maxX] = grow(frame.minX, frame.maxX);
    [frame.minY, frame.maxY] = grow(frame.minY, frame.maxY);
  }
  return frame;
}

function colours(canvas) {
  const style = getComputedStyle(canvas);
  const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
  return {
    frame: read('--border-strong', '#cfd4dc'),
    area: read('--panel', '#ffffff'),
    text: read('--muted', '#687382'),
    head1: read('--accent', '#c9562a'),
    head2: read('--info', '#3467b0'),
  };
}

function label(ctx, text, x, y, align, colour) {
  ctx.fillStyle = colour;
  ctx.textAlign = align;
  ctx.fillText(text, x, y);
}

// Scales a value range onto pixels; flip puts the low end at the bottom.
function scale(min, max, from, to, flip) {
  const span = max - min || 1;
  return (v) => (flip ? to - ((v - min) / span) * (to - from) : from + ((v - min) / span) * (to - from));
}

function drawTrajectory(ctx, area, points, range, c) {
  label(ctx, 'trajectory (servo)', area.x, area.y - 6, 'left', c.text);
  ctx.fillStyle = c.area;
  ctx.fillRect(area.x, area.y, area.w, area.h);
  ctx.strokeStyle = c.frame;
  ctx.strokeRect(area.x + 0.5, area.y + 0.5, area.w - 1, area.h - 1);
  const frame = servoFrame(points, range);
  if (!frame) {
    label(ctx, 'none sent yet', area.x + area.w / 2, area.y + area.h / 2 + 4, 'center', c.text);
    return;
  }
  const sx = scale(frame.minX, frame.maxX, area.x + 6, area.x + area.w - 6, false);
  // Servo y grows upwards on the wall.
  const sy = scale(frame.minY, frame.maxY, area.y + 6, area.y + area.h - 6, true);
  label(ctx, String(Math.round(frame.minX)), area.x, area.y + area.h + 12, 'left', c.text);
  label(ctx, String(Math.round(frame.maxX)), area.x + area.w, area.y + area.h + 12, 'right', c.text);
  for (const head of [1, 2]) {
    const own = points.filter((p) => p.head === head);
    if (!own.length) continue;
    const colour = head === 1 ? c.head1 : c.head2;
    ctx.strokeStyle = colour;
    ctx.fillStyle = colour;
    ctx.lineWidth = 2;
    for (let i = 1; i < own.length; i++) {
      // The laser is dark on the way to a point that has it off.
      ctx.setLineDash(own[i].laser ? [] : [3, 3]);
      ctx.beginPath();
      ctx.moveTo(sx(own[i - 1].x), sy(own[i - 1].y));
      ctx.lineTo(sx(own[i].x), sy(own[i].y));
      ctx.stroke();
    }
    ctx.setLineDash([]);
    ctx.lineWidth = 1;
    const first = own[0];
    const last = own[own.length - 1];
    ctx.beginPath();
    ctx.arc(sx(first.x), sy(first.y), 3.5, 0, 2 * Math.PI);
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(sx(last.x), sy(last.y), 3.5, 0, 2 * Math.PI);
    ctx.fill();
  }
}

function drawShots(ctx, area, shots, c) {
  label(ctx, 'shots (imager px)', area.x, area.y - 6, 'left', c.text);
  ctx.fillStyle = c.area;
  ctx.fillRect(area.x, area.y, area.w, area.h);
  ctx.strokeStyle = c.frame;
  ctx.strokeRect(area.x + 0.5, area.y + 0.5, area.w - 1, area.h - 1);
  if (!shots.length) {
    label(ctx, 'none yet', area.x + area.w / 2, area.y + area.h / 2 + 4, 'center', c.text);
    return;
  }
  const size = Math.max(IMAGER_SIZE, ...shots.map((s) => Math.max(s.maxx, s.maxy) + 1));
  const sx = scale(0, size, area.x + 2, area.x + area.w - 2, false);
  // Image rows count downwards.
  const sy = scale(0, size, area.y + 2, area.y + area.h - 2, false);
  label(ctx, '0', area.x, area.y + area.h + 12, 'left', c.text);
  label(ctx, String(size), area.x + area.w, area.y + area.h + 12, 'right', c.text);
  shots.forEach((shot, index) => {
    const newest = index === shots.length - 1;
    const colour = shot.imager === 1 ? c.head1 : c.head2;
    const x = sx(shot.minx);
    const y = sy(shot.miny);
    const w = Math.max(3, sx(shot.maxx) - x);
    const h = Math.max(3, sy(shot.maxy) - y);
    ctx.globalAlpha = newest ? 1 : 0.45;
    ctx.fillStyle = colour;
    ctx.fillRect(x, y, w, h);
    if (newest) {
      ctx.strokeStyle = colour;
      ctx.beginPath();
      ctx.arc(x + w / 2, y + h / 2, 7, 0, 2 * Math.PI);
      ctx.stroke();
    }
  });
  ctx.globalAlpha = 1;
}

// Draws both views into canvas at its CSS size.
export function drawTarget(canvas, data) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.font = '10.5px system-ui, sans-serif';
  const c = colours(canvas);
  const gap = 12;
  const top = 16;
  const side = Math.min((width - gap) / 2, height - top - 16);
  const left = { x: 0, y: top, w: side, h: side };
  const right = { x: side + gap, y: top, w: side, h: side };
  drawTrajectory(ctx, left, data.points || [], data.range || null, c);
  drawShots(ctx, right, data.shots || [], c);
}

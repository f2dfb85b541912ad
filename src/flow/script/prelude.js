// The interpreter's own environment, run once per interpreter before the libraries and kept
// in its snapshot: the global `console` and `require`, the "util" module, and the two
// functions the engine calls after a script: `handler` (reads the global handler) and
// `convert` (turns the result into its text and a tagged JSON tree). Everything the
// engine relies on is captured here from the original built-ins, so a script that
// replaces JSON.stringify or Array.prototype.join cannot break its own conversion.
//
// The program's value is a function of the global object and the native helpers:
//   natives.print(text)                 writes one dated line to standard error
//   natives.readModule(dir, id)         [path, source] of a module file, or throws
//   natives.compileModule(src, path)    compiles a module's wrapper function
(function (global, natives) {
  'use strict';

  var callFn = Function.prototype.call;
  var bindFn = Function.prototype.bind;
  function uncurry(f) {
    return bindFn.call(callFn, f);
  }
  var apply = uncurry(Function.prototype.apply);
  var objectToString = uncurry(Object.prototype.toString);
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var getTime = uncurry(Date.prototype.getTime);
  var toISOString = uncurry(Date.prototype.toISOString);
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var strSlice = uncurry(String.prototype.slice);
  var replace = uncurry(String.prototype.replace);
  var lastIndexOf = uncurry(String.prototype.lastIndexOf);
  var join = uncurry(Array.prototype.join);
  var test = uncurry(RegExp.prototype.test);
  var keys = Object.keys;
  var isArray = Array.isArray;
  var stringify = JSON.stringify;
  var parseJSON = JSON.parse;
  var toText = String;
  var toNumber = Number;
  var parseIntFn = parseInt;
  var parseFloatFn = parseFloat;
  var TypeErrorFn = TypeError;
  var RangeErrorFn = RangeError;
  var print = natives.print;
  var readModule = natives.readModule;
  var compileModule = natives.compileModule;
  var builtinToStrings = [
    Object.prototype.toString, Error.prototype.toString, Date.prototype.toString,
    Array.prototype.toString, RegExp.prototype.toString, Function.prototype.toString,
    Number.prototype.toString, Boolean.prototype.toString, String.prototype.toString
  ];

  function contains(list, v) {
    for (var i = 0; i < list.length; i++) {
      if (list[i] === v) return true;
    }
    return false;
  }

  // --- util.inspect and util.format, after Node's (single-line output) --------------------

  var identifierName = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
  var arrayIndex = /^(0|[1-9][0-9]*)$/;
  var escapable = /[\\\x00-\x1f\x7f'"`]/g;
  var escapes = {'\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r', '\\': '\\\\'};

  function formatNumber(n) {
    return n === 0 && 1 / n < 0 ? '-0' : toText(n);
  }

  function quote(s) {
    var q = "'";
    if (contains(s, "'")) {
      if (!contains(s, '"')) q = '"';
      else if (!contains(s, '`')) q = '`';
    }
    return q + replace(s, escapable, function (c) {
      if (c === q) return '\\' + c;
      if (c === "'" || c === '"' || c === '`') return c;
      if (hasOwn(escapes, c)) return escapes[c];
      var code = charCodeAt(c, 0);
      return (code < 16 ? '\\x0' : '\\x') + code.toString(16).toUpperCase();
    }) + q;
  }

  // `hidden` adds an array's length, as Node's %o does.
  function inspectValue(v, depth, seen, hidden) {
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return formatNumber(v);
      case 'boolean': return v ? 'true' : 'false';
      case 'undefined': return 'undefined';
      case 'symbol': return toText(v);
      case 'function': return v.name ? '[Function: ' + v.name + ']' : '[Function (anonymous)]';
    }
    if (v === null) return 'null';
    if (typeof v !== 'object') return toText(v);
    var kind = objectToString(v);
    if (kind === '[object Date]') return getTime(v) === getTime(v) ? toISOString(v) : 'Invalid Date';
    if (kind === '[object RegExp]') return toText(v);
    if (kind === '[object Error]') return v.stack || toText(v);
    if (contains(seen, v)) return '[Circular]';
    var array = isArray(v);
    if (depth < 0) return array ? '[Array]' : '[Object]';
    seen[seen.length] = v;
    var parts = [];
    var i;
    if (array) {
      var shown = v.length > 100 ? 100 : v.length;
      for (i = 0; i < shown; i++) {
        parts[parts.length] = hasOwn(v, i) ? inspectValue(v[i], depth - 1, seen, hidden) : '<1 empty item>';
      }
      if (v.length > shown) {
        var more = v.length - shown;
        parts[parts.length] = '... ' + more + ' more item' + (more > 1 ? 's' : '');
      }
    }
    var names = keys(v);
    for (i = 0; i < names.length; i++) {
      var name = names[i];
      if (array && test(arrayIndex, name)) continue;
      parts[parts.length] = (test(identifierName, name) ? name : quote(name)) + ': ' +
          inspectValue(v[name], depth - 1, seen, hidden);
    }
    if (array && hidden) parts[parts.length] = '[length]: ' + v.length;
    seen.length = seen.length - 1;
    if (array) return parts.length ? '[ ' + join(parts, ', ') + ' ]' : '[]';
    return parts.length ? '{ ' + join(parts, ', ') + ' }' : '{}';
  }

  function inspect(v, options) {
    var depth = 2;
    if (options && typeof options === 'object' && 'depth' in options) {
      depth = options.depth === null ? Infinity : toNumber(options.depth);
    }
    return inspectValue(v, depth, []);
  }

  function hasBuiltInToString(v) {
    var f;
    try {
      f = v.toString;
    } catch (e) {
      return true;
    }
    return contains(builtinToStrings, f);
  }

  function tryStringify(v) {
    try {
      return stringify(v);
    } catch (e) {
      if (e instanceof TypeErrorFn && /cyclic|circular/i.test(toText(e.message))) return '[Circular]';
      throw e;
    }
  }

  // printf-style: %s %d %i %f %j %o %O %c and %%; further arguments follow, separated by
  // blanks, strings as they are and other values inspected.
  function format() {
    var args = arguments;
    var first = args[0];
    var a = 0;
    var str = '';
    var sep = '';
    if (typeof first === 'string') {
      if (args.length === 1) return first;
      var lastPos = 0;
      var text;
      for (var i = 0; i < first.length - 1; i++) {
        if (charCodeAt(first, i) !== 37) continue;  // '%'
        var next = charCodeAt(first, ++i);
        if (a + 1 !== args.length) {
          var arg;
          switch (next) {
            case 115:  // s
              arg = args[++a];
              if (typeof arg === 'number') text = formatNumber(arg);
              else if (typeof arg !== 'object' || arg === null || !hasBuiltInToString(arg)) text = toText(arg);
              else text = inspectValue(arg, 0, []);
              break;
            case 106:  // j
              text = tryStringify(args[++a]);
              break;
            case 100:  // d
              arg = args[++a];
              text = typeof arg === 'symbol' ? 'NaN' : formatNumber(toNumber(arg));
              break;
            case 79:  // O
              text = inspectValue(args[++a], 2, []);
              break;
            case 111:  // o
              text = inspectValue(args[++a], 4, [], true);
              break;
            case 105:  // i
              arg = args[++a];
              text = typeof arg === 'symbol' ? 'NaN' : formatNumber(parseIntFn(arg));
              break;
            case 102:  // f
              arg = args[++a];
              text = typeof arg === 'symbol' ? 'NaN' : formatNumber(parseFloatFn(arg));
              break;
            case 99:  // c
              a += 1;
              text = '';
              break;
            case 37:  // %
              str += strSlice(first, lastPos, i);
              lastPos = i + 1;
              continue;
            default:
              continue;
          }
          if (lastPos !== i - 1) str += strSlice(first, lastPos, i - 1);
          str += text;
          lastPos = i + 1;
        } else if (next === 37) {
          str += strSlice(first, lastPos, i);
          lastPos = i + 1;
        }
      }
      if (lastPos !== 0) {
        a++;
        sep = ' ';
        if (lastPos < first.length) str += strSlice(first, lastPos);
      }
    }
    while (a < args.length) {
      var value = args[a];
      str += sep;
      str += typeof value !== 'string' ? inspectValue(value, 2, []) : value;
      sep = ' ';
      a++;
    }
    return str;
  }

  var util = {
    format: format,
    inspect: inspect,
    inherits: function (ctor, superCtor) {
      ctor.super_ = superCtor;
      ctor.prototype = Object.create(superCtor.prototype, {
        constructor: {value: ctor, enumerable: false, writable: true, configurable: true}
      });
    }
  };

  function writer() {
    return function () {
      print(apply(format, null, arguments));
    };
  }
  var console = {log: writer(), error: writer(), warn: writer()};

  // --- require ------------------------------------------------------------------------------

  // Modules loaded during this evaluation, by path within the modules directory.
  var cache = {};

  function dirname(path) {
    var slash = lastIndexOf(path, '/');
    return slash < 0 ? '' : strSlice(path, 0, slash);
  }

  function makeRequire(dir) {
    return function require(id) {
      if (typeof id !== 'string') throw new TypeErrorFn('require: the module id must be a string');
      if (id === 'util') return util;
      if (id === 'console') return console;
      var found = readModule(dir, id);
      var path = found[0];
      if (hasOwn(cache, path)) return cache[path].exports;
      var module = {id: path, filename: path, loaded: false, exports: {}};
      cache[path] = module;
      try {
        if (test(/\.json$/, path)) {
          module.exports = parseJSON(found[1]);
        } else {
          var wrapper = compileModule(
              '(function (exports, require, module, __filename, __dirname) {' + found[1] + '\n})', path);
          var moduleDir = dirname(path);
          apply(wrapper, module.exports, [module.exports, makeRequire(moduleDir), module, path, moduleDir]);
        }
      } catch (e) {
        delete cache[path];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }

  global.console = console;
  global.require = makeRequire('');
  delete global.Duktape;

  // --- result conversion --------------------------------------------------------------------

  // One below the JSON reader's depth limit, which reads the tree: a Date or a special
  // number at the deepest level adds a level of its own.
  var maxDepth = 999;

  // The JSON tree the engine reads: null, booleans, finite numbers, strings and objects as
  // they are; every JSON array is tagged by its first element: ["a", ...elements],
  // ["d", time value or null] for a Date, ["n", "NaN" | "Infinity" | "-Infinity" | "-0"].
  // undefined, functions and symbols become null; other objects give their own enumerable
  // properties.
  function exportInto(v, out, stack) {
    var type = typeof v;
    if (type === 'string') {
      out[out.length] = stringify(v);
    } else if (type === 'number') {
      if (v !== v) out[out.length] = '["n","NaN"]';
      else if (v === Infinity) out[out.length] = '["n","Infinity"]';
      else if (v === -Infinity) out[out.length] = '["n","-Infinity"]';
      else if (v === 0 && 1 / v < 0) out[out.length] = '["n","-0"]';
      else out[out.length] = toText(v);
    } else if (type === 'boolean') {
      out[out.length] = v ? 'true' : 'false';
    } else if (v === null || type !== 'object') {
      out[out.length] = 'null';
    } else if (objectToString(v) === '[object Date]') {
      var t = getTime(v);
      out[out.length] = t === t ? '["d",' + toText(t) + ']' : '["d",null]';
    } else {
      if (stack.length >= maxDepth) throw new RangeErrorFn('script result nested too deeply');
      if (contains(stack, v)) throw new TypeErrorFn('script result is circular');
      stack[stack.length] = v;
      var i;
      if (isArray(v)) {
        out[out.length] = '["a"';
        for (i = 0; i < v.length; i++) {
          out[out.length] = ',';
          exportInto(v[i], out, stack);
        }
        out[out.length] = ']';
      } else {
        var names = keys(v);
        out[out.length] = '{';
        for (i = 0; i < names.length; i++) {
          out[out.length] = (i ? ',' : '') + stringify(names[i]) + ':';
          exportInto(v[names[i]], out, stack);
        }
        out[out.length] = '}';
      }
      stack.length = stack.length - 1;
    }
  }

  return {
    handler: function () {
      return global.handler;
    },
    convert: function (v) {
      var text = toText(v);
      var out = [];
      exportInto(v, out, []);
      return [text, join(out, '')];
    }
  };
})
